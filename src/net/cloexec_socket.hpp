#pragma once
// Sockets made close-on-exec as the system makes them. Asio makes its sockets (a listening socket,
// one it accepts, one it connects) without the flag on Linux, and a flag set afterwards comes too
// late when another thread starts a program in between: the page engine starts its processes
// keeping every descriptor without the flag, so a listening socket of ours could then be accepted
// from by the process that runs page content. Only for the .cpp files of the network code and its
// neighbours: it brings Asio with it.

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net::detail {

// `s` (closed) opened for `protocol`, close-on-exec (and, with `non_blocking`, non-blocking) from the
// start. Works for a tcp::socket and a tcp::acceptor alike.
template <class Socket>
boost::system::error_code open_cloexec(Socket& s, const boost::asio::ip::tcp& protocol,
                                       bool non_blocking = false) {
  boost::system::error_code ec;
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0),
                          protocol.protocol());
  if (fd < 0)
    return {errno, boost::system::system_category()};
  s.assign(protocol, fd, ec);
  if (ec)
    ::close(fd);
  return ec;
}

// The next connection waiting on `acceptor` (opened by open_cloexec with `non_blocking`), as a socket
// of `executor`, close-on-exec from the start; or why none came, with a closed socket of the
// acceptor's own executor (the connections' loops may be gone by the time a closed acceptor says
// so). Waits with `token` (an awaitable that yields an error code, as asio::as_tuple(asio::use_awaitable)
// does).
template <class Token>
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_cloexec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor, Token token) {
  using boost::asio::ip::tcp;
  auto none = [&](boost::system::error_code ec) {
    return std::tuple{ec, tcp::socket(acceptor.get_executor())};
  };
  for (;;) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      boost::system::error_code ec;
      const auto protocol = acceptor.local_endpoint(ec).protocol();
      if (ec) {
        ::close(fd);
        co_return none(ec);
      }
      tcp::socket socket(executor);
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        co_return none(ec);
      }
      co_return std::tuple{ec, std::move(socket)};
    }
    const int error = errno;
    if (error == EINTR)
      continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      co_return none(boost::system::error_code(error, boost::system::system_category()));
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, token);
    if (ec)
      co_return none(ec);
    if (!acceptor.is_open())
      co_return none(boost::asio::error::operation_aborted);
  }
}

}  // namespace net::detail
