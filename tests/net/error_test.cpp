#include "net/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(NetError, ErrnoClassification) {
  EXPECT_EQ(net::io_kind_from_errno(ECONNREFUSED), net::IoKind::ConnectionRefused);
  EXPECT_EQ(net::io_kind_from_errno(ETIMEDOUT), net::IoKind::TimedOut);
  EXPECT_EQ(net::io_kind_from_errno(ECONNRESET), net::IoKind::ConnectionReset);
  EXPECT_EQ(net::io_kind_from_errno(EPIPE), net::IoKind::BrokenPipe);
  EXPECT_EQ(net::io_kind_from_errno(EPROTO), net::IoKind::Uncategorized);
  EXPECT_EQ(net::io_kind_name(net::IoKind::ConnectionRefused), "ConnectionRefused");
  EXPECT_EQ(net::io_kind_name(net::IoKind::Uncategorized), "Uncategorized");
}

TEST(NetError, ChainQueries) {
  net::Error e(
      net::ErrorKind::connect, "error sending request",
      {net::ErrorCause{std::string(net::kMsgTcpConnect), false, true}, net::ErrorCause::io(ECONNREFUSED)});
  EXPECT_TRUE(e.is_connect());
  EXPECT_FALSE(e.is_timeout());
  ASSERT_NE(e.io_cause(), nullptr);
  EXPECT_EQ(e.io_cause()->os_code, ECONNREFUSED);
  EXPECT_EQ(e.innermost_text(), "Connection refused (os error 111)");
  EXPECT_EQ(e.to_string(), "error sending request: tcp connect error: Connection refused (os error 111)");

  net::Error t(net::ErrorKind::body, "error reading response body", {net::ErrorCause::io(ETIMEDOUT)}, true);
  EXPECT_TRUE(t.is_timeout());  // an I/O error of kind TimedOut counts
  EXPECT_TRUE(t.head_received());
  net::Error bare(net::ErrorKind::builder, "builder error");
  EXPECT_EQ(bare.innermost_text(), "builder error");
}

}  // namespace
