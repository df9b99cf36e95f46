// The front end's log command: what reaches the log, and what it cannot do to it.

#include <gtest/gtest.h>

#include "logging/frontend.hpp"
#include "logging/logging.hpp"

namespace {

TEST(FrontendText, ControlCharactersAreEscapedSoAPageCannotForgeLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text, C:\\Users\\x", "plain text, C:\\Users\\x"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\nend", "crlf\\r\\nend"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("nul\0byte", 8), "nul\\u{0}byte"},
      {"del\x7f", "del\\u{7f}"},
      {"next\xc2\x85line", "next\\u{85}line"},         // NEL
      {"invalid \xff utf-8", "invalid \uFFFD utf-8"},  // never raw bytes in the file
      {"ünïcödé €", "ünïcödé €"},
      {"2026-12-14T18:09:10.123456Z ERROR verizorodar_uva: fake\nX",
       "2026-12-14T18:09:10.123456Z ERROR verizorodar_uva: fake\\nX"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(logging::escape_frontend_text(in), out) << in;
}

TEST(FrontendText, LongMessagesAreCutAtACharacterBoundaryWithTheirLength) {
  std::string big(100'000, 'a');
  std::string got = logging::escape_frontend_text(big);
  EXPECT_EQ(got, std::string(logging::frontend_max_message_bytes, 'a') + "… [cut, 100000 bytes in all]");

  // A multi-byte character or an escape that would cross the limit is left out whole.
  EXPECT_EQ(logging::escape_frontend_text("ab€", 4), "ab… [cut, 5 bytes in all]");
  EXPECT_EQ(logging::escape_frontend_text("abc\n", 4), "abc… [cut, 4 bytes in all]");
  EXPECT_EQ(logging::escape_frontend_text("abcd", 4), "abcd");
}

TEST(FrontendLog, LogsAtInfoWithTheSidecarTarget) {
  logging::ScopedCapture capture;
  logging::frontend_log("");
  logging::frontend_log("line one\nline two");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::info);
  EXPECT_EQ(events[0].target, "sidecar");
  EXPECT_EQ(events[0].message, "[frontend] ");
  EXPECT_EQ(events[1].message, "[frontend] line one\\nline two");
  EXPECT_TRUE(events[1].line.ends_with(" INFO sidecar: [frontend] line one\\nline two\n"));
  EXPECT_EQ(std::count(events[1].line.begin(), events[1].line.end(), '\n'), 1);
}

TEST(FrontendLog, AFilterThatDisablesTheTargetLogsNothing) {
  logging::ScopedCapture capture("sidecar=warn");
  logging::frontend_log("hidden");
  EXPECT_TRUE(capture.events().empty());
}

TEST(ErrorReportContext, EmptyBeforeInit) {
  EXPECT_EQ(logging::error_report_context(), "");
}

}  // namespace
