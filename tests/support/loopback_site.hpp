#pragma once
// A loopback HTTP site for the engine tests: a few fixed pages on 127.0.0.1, each connection answered
// once and closed. Pages of another origin than ours, as a remote frame or a site in a browser panel
// would be.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wktest {

class Site {
 public:
  // Each path's body, answered as an HTML page; any other path is answered 404.
  explicit Site(std::map<std::string, std::string> pages) : Site(std::move(pages), false) {}
  // Each path's whole answer, status line and headers too, sent as it is (a download, an answer cut
  // short); any other path is answered 404.
  struct Whole {};
  static constexpr Whole whole{};
  Site(Whole, std::map<std::string, std::string> answers) : Site(std::move(answers), true) {}

 private:
  Site(std::map<std::string, std::string> pages, bool whole) : pages_(std::move(pages)), whole_(whole) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

 public:
  ~Site() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // A connection the engine opened ahead of need may never send a request: it is cut here.
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      for (int c : open_)
        ::shutdown(c, SHUT_RDWR);
      connections.swap(connections_);
    }
    for (auto& t : connections)
      t.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      // Each connection on its own: one that stays silent holds up no other.
      std::lock_guard lock(mutex_);
      open_.push_back(c);
      connections_.emplace_back([this, c] { answer(c); });
    }
  }

  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0)
        break;
      head.append(buf, std::size_t(n));
    }
    std::string path;
    if (auto sp = head.find(' '); sp != std::string::npos)
      path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    if (!path.empty()) {
      {
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
      }
      auto it = pages_.find(path);
      std::string reply;
      if (whole_ && it != pages_.end()) {
        reply = it->second;
      } else {
        std::string body = it != pages_.end() ? it->second : "not here";
        std::string status = it != pages_.end() ? "200 OK" : "404 Not Found";
        reply = "HTTP/1.1 " + status +
                "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      std::size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        off += std::size_t(n);
      }
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  std::map<std::string, std::string> pages_;
  bool whole_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
  std::vector<int> open_;                 // connections not answered yet
  std::vector<std::thread> connections_;  // one per connection, joined at the end
};

}  // namespace wktest
