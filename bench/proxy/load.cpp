// The load side of the proxy benchmark: one program that measures a target (our loopback proxy, a
// comparison proxy, or the backend itself) with blocking keep-alive connections, so that the client's
// own cost is small and the same for every target. A development tool, run by bench/proxy/run.
//
//   proxy_load TEST --port P [--tls --ca FILE --host NAME] [--auth "Bearer X"] [options]
//
// TEST is one of
//   ttfb-get    time to the first byte of the reply for GET /v1/models, one connection
//   ttfb-post   the same for a 1 KiB JSON POST to /v1/messages
//   sse         delay of each of 1,000 server-sent events (now minus the time written in it)
//   bulk        body throughput of a 256 MiB streamed reply
//   rps         GET /v1/models requests per second with --clients N connections for --seconds S
//   slow        a reader taking a 256 MiB reply at about 4 MiB/s for 4 s, then closing
//   upload      one 64 MiB JSON POST
//   hostile     a real request's latency (connect to first byte, a fresh connection each, --count of
//               them, 21 by default) while --clients N clients without the credential pipeline
//               requests, read every reply and connect again at once when their connection ends
//   queue       a real request's latency (connect to first byte) behind --clients N silent
//               connections made just before it, which wait in the listen queue (--count rounds, 5
//               by default, each with a new queue; the process's descriptor limit is raised to fit)
// and prints one JSON line with its figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Args {
  std::string test;
  unsigned port = 0;
  bool tls = false;
  std::string ca;
  std::string host = "127.0.0.1";
  std::string auth;
  int count = 2000;
  bool count_given = false;
  int clients = 1;
  double seconds = 3;
};

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// One blocking connection, plain or TLS.
class Connection {
 public:
  explicit Connection(const Args& a) : args_(a), ssl_ctx_(asio::ssl::context::tls_client) {
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(a.port));
    if (a.tls) {
      ssl_ctx_.load_verify_file(a.ca);
      ssl_ctx_.set_verify_mode(asio::ssl::verify_peer);
      tls_.emplace(io_, ssl_ctx_);
      tls_->next_layer().connect(at);
      tls_->next_layer().set_option(tcp::no_delay(true));
      SSL_set_tlsext_host_name(tls_->native_handle(), a.host.c_str());
      tls_->set_verify_callback(asio::ssl::host_name_verification(a.host));
      tls_->handshake(asio::ssl::stream_base::client);
    } else {
      plain_.emplace(io_);
      plain_->connect(at);
      plain_->set_option(tcp::no_delay(true));
    }
  }

  void write(std::string_view bytes) {
    if (tls_)
      asio::write(*tls_, asio::buffer(bytes.data(), bytes.size()));
    else
      asio::write(*plain_, asio::buffer(bytes.data(), bytes.size()));
  }

  // Some bytes into the buffer; false at the end of the stream.
  bool fill() {
    char chunk[64 * 1024];
    boost::system::error_code ec;
    std::size_t n =
        tls_ ? tls_->read_some(asio::buffer(chunk), ec) : plain_->read_some(asio::buffer(chunk), ec);
    if (ec && n == 0)
      return false;
    buffer_.append(chunk, n);
    return true;
  }

  // Sends a request and reads the reply head; returns the time from the send to the first byte.
  long long request(std::string_view method, std::string_view path, std::string_view body) {
    std::string head;
    head += method;
    head += ' ';
    head += path;
    head += " HTTP/1.1\r\nHost: ";
    head += args_.tls ? args_.host : "127.0.0.1:" + std::to_string(args_.port);
    head += "\r\n";
    if (!args_.auth.empty())
      head += "Authorization: " + args_.auth + "\r\n";
    if (!body.empty() || method == "POST") {
      head += "Content-Type: application/json\r\nanthropic-version: 2023-06-01\r\nContent-Length: ";
      head += std::to_string(body.size());
      head += "\r\n";
    }
    head += "\r\n";
    const long long start = monotonic_ns();
    if (body.size() < 64 * 1024) {
      head += body;
      write(head);
    } else {
      write(head);
      write(body);
    }
    buffer_.clear();
    if (!fill())
      throw std::runtime_error("connection closed before the reply");
    const long long first = monotonic_ns();
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        throw std::runtime_error("connection closed in the reply head");
    std::string reply_head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    status_ = std::atoi(reply_head.c_str() + 9);
    chunked_ = false;
    length_.reset();
    for (std::size_t at = reply_head.find("\r\n") + 2; at < reply_head.size();) {
      std::size_t eol = reply_head.find("\r\n", at);
      std::string line = reply_head.substr(at, eol - at);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos)
        chunked_ = true;
      if (lower.starts_with("content-length:"))
        length_ = std::stoull(line.substr(15));
      at = eol + 2;
    }
    return first - start;
  }

  int status() const { return status_; }

  // Reads the body to its end, handing each piece of content to `sink` (which may pause to read
  // slowly, or return false to stop reading). Returns the content bytes read.
  template <typename Sink>
  std::size_t body(Sink&& sink) {
    std::size_t total = 0;
    if (!chunked_) {
      const std::size_t want = length_.value_or(0);
      while (total < want) {
        if (buffer_.empty() && !fill())
          throw std::runtime_error("connection closed in the body");
        std::size_t take = std::min(buffer_.size(), want - total);
        if (!sink(std::string_view(buffer_).substr(0, take)))
          return total + take;
        buffer_.erase(0, take);
        total += take;
      }
      return total;
    }
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill())
          throw std::runtime_error("connection closed in a chunk head");
      const std::size_t size = std::stoull(buffer_.substr(0, eol), nullptr, 16);
      buffer_.erase(0, eol + 2);
      if (size == 0) {
        while (buffer_.find("\r\n") == std::string::npos)
          if (!fill())
            break;
        buffer_.clear();
        return total;
      }
      std::size_t left = size;
      while (left > 0) {
        if (buffer_.empty() && !fill())
          throw std::runtime_error("connection closed in a chunk");
        std::size_t take = std::min(buffer_.size(), left);
        if (!sink(std::string_view(buffer_).substr(0, take)))
          return total + take;
        buffer_.erase(0, take);
        left -= take;
        total += take;
      }
      while (buffer_.size() < 2)
        if (!fill())
          throw std::runtime_error("connection closed after a chunk");
      buffer_.erase(0, 2);
    }
  }

  void close() {
    boost::system::error_code ec;
    if (tls_)
      tls_->next_layer().close(ec);
    else
      plain_->close(ec);
  }

 private:
  const Args& args_;
  asio::io_context io_;
  asio::ssl::context ssl_ctx_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::string buffer_;
  int status_ = 0;
  bool chunked_ = false;
  std::optional<std::size_t> length_;
};

std::string body_of(std::string_view bench, std::size_t pad = 0) {
  std::string b = R"({"model":"bench/model-a","max_tokens":16,"bench":")" + std::string(bench) +
                  R"(","messages":[{"role":"user","content":")";
  b += std::string(pad, 'a');
  b += R"("}]})";
  return b;
}

std::string one_kib_body() {
  std::string b = body_of("small");
  return body_of("small", 1024 - b.size());
}

struct Percentiles {
  double p50, p95, p99, mean;
};

Percentiles percentiles(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))] / 1000.0;
  };
  double sum = 0;
  for (auto x : v)
    sum += x;
  return {at(0.50), at(0.95), at(0.99), sum / v.size() / 1000.0};
}

// Clients without the credential on a thread of their own until destroyed: each pipelines requests far
// ahead, reads every reply and sends another for each, and connects again at once when its
// connection ends. Nothing they send carries the credential.
class Crowd {
 public:
  Crowd(unsigned port, int clients) : port_(port), fds_(static_cast<std::size_t>(clients), -1) {
    request_ = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0)
        ::close(fd);
  }
  long replies() const { return replies_.load(); }

 private:
  void send(int fd, int requests) {
    std::string out;
    for (int i = 0; i < requests; ++i)
      out += request_;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void run() {
    std::vector<pollfd> p(fds_.size());
    std::vector<bool> connecting(fds_.size());
    char buf[64 * 1024];
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) {
          fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
          const int r = ::connect(fds_[i], reinterpret_cast<sockaddr*>(&at), sizeof at);
          connecting[i] = r != 0;
          if (r == 0)
            send(fds_[i], 128);
        }
        p[i] = {fds_[i], static_cast<short>(connecting[i] ? POLLOUT : POLLIN), 0};
      }
      if (::poll(p.data(), p.size(), 10) <= 0)
        continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents == 0)
          continue;
        int error = 0;
        socklen_t len = sizeof error;
        if (connecting[i]) {
          connecting[i] = false;
          if (::getsockopt(fds_[i], SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
            send(fds_[i], 128);
            continue;
          }
        } else if (const ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0); n > 0) {
          int got = 0;
          for (const char* at = buf; (at = static_cast<const char*>(std::memchr(at, 'H', buf + n - at)));
               ++at)
            if (buf + n - at >= 9 && std::memcmp(at, "HTTP/1.1 ", 9) == 0)
              ++got;
          replies_ += got;
          if (got > 0)
            send(fds_[i], got);
          continue;
        }
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }

  unsigned port_;
  std::string request_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0};
  std::thread thread_;
};

void print(const char* test, const Percentiles& p, const char* unit) {
  std::printf(R"({"test":"%s","p50":%.1f,"p95":%.1f,"p99":%.1f,"mean":%.1f,"unit":"%s"})"
              "\n",
              test, p.p50, p.p95, p.p99, p.mean, unit);
}

// One real request from connect to the first byte of its reply, in nanoseconds; its body is read
// and the connection closed.
long long first_byte_ns(const Args& a) {
  const long long start = monotonic_ns();
  Connection c(a);
  c.request("GET", "/v1/models", "");
  const long long first = monotonic_ns();
  if (c.status() != 200)
    throw std::runtime_error("status " + std::to_string(c.status()));
  c.body([](std::string_view) { return true; });
  c.close();
  return first - start;
}

int run(const Args& a) {
  if (a.test == "ttfb-get" || a.test == "ttfb-post") {
    const bool post = a.test == "ttfb-post";
    const std::string body = post ? one_kib_body() : "";
    Connection c(a);
    std::vector<long long> times;
    for (int i = 0; i < a.count + 200; ++i) {
      long long t = c.request(post ? "POST" : "GET", post ? "/v1/messages" : "/v1/models", body);
      if (c.status() != 200)
        throw std::runtime_error("status " + std::to_string(c.status()));
      c.body([](std::string_view) { return true; });
      if (i >= 200)  // warm-up: connections, caches, TLS sessions
        times.push_back(t);
    }
    print(a.test.c_str(), percentiles(times), "us");
    return 0;
  }
  if (a.test == "sse") {
    Connection c(a);
    std::vector<long long> delays;
    std::string pending;
    for (int round = 0; round < 2; ++round) {  // the first round warms up
      delays.clear();
      c.request("POST", "/v1/messages", body_of("sse"));
      if (c.status() != 200)
        throw std::runtime_error("status " + std::to_string(c.status()));
      c.body([&](std::string_view piece) {
        const long long now = monotonic_ns();
        pending += piece;
        std::size_t end;
        while ((end = pending.find("\n\n")) != std::string::npos) {
          auto t = pending.find("\"t\":");
          if (t != std::string::npos && t < end)
            delays.push_back(now - std::stoll(pending.substr(t + 4)));
          pending.erase(0, end + 2);
        }
        return true;
      });
    }
    if (delays.size() != 1000)
      throw std::runtime_error("events: " + std::to_string(delays.size()));
    print("sse", percentiles(delays), "us");
    return 0;
  }
  if (a.test == "bulk") {
    Connection c(a);
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const long long start = monotonic_ns();
      c.request("POST", "/v1/messages", body_of("bulk"));
      std::size_t n = c.body([](std::string_view) { return true; });
      const double secs = (monotonic_ns() - start) / 1e9;
      best = std::max(best, n / secs / 1e6);
    }
    std::printf(R"({"test":"bulk","mb_per_s":%.0f})"
                "\n",
                best);
    return 0;
  }
  if (a.test == "rps") {
    std::atomic<long long> done{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < a.clients; ++i)
      threads.emplace_back([&] {
        try {
          Connection c(a);
          while (!stop.load(std::memory_order_relaxed)) {
            c.request("GET", "/v1/models", "");
            c.body([](std::string_view) { return true; });
            done.fetch_add(1, std::memory_order_relaxed);
          }
        } catch (const std::exception&) {
          failures.fetch_add(1);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm-up
    const long long from = done.load();
    const long long start = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.seconds));
    const long long count = done.load() - from;
    const double secs = (monotonic_ns() - start) / 1e9;
    stop = true;
    for (auto& t : threads)
      t.join();
    // `requests`: every request answered, warm-up included (for per-request costs read off the
    // server's counters over the whole run).
    std::printf(R"({"test":"rps","clients":%d,"rps":%.0f,"requests":%lld,"failed_clients":%d})"
                "\n",
                a.clients, count / secs, done.load(), failures.load());
    return 0;
  }
  if (a.test == "slow") {
    Connection c(a);
    c.request("POST", "/v1/messages", body_of("bulk"));
    const long long start = monotonic_ns();
    std::size_t taken = 0;
    c.body([&](std::string_view piece) {
      taken += piece.size();
      // About 4 MiB/s: sleep off whatever we are ahead of that pace.
      const double due = taken / (4.0 * 1024 * 1024);
      const double now = (monotonic_ns() - start) / 1e9;
      if (due > now)
        std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
      return now < 4.0;
    });
    c.close();
    std::printf(R"({"test":"slow","bytes_read":%zu})"
                "\n",
                taken);
    return 0;
  }
  if (a.test == "hostile") {
    Crowd crowd(a.port, a.clients);
    // Every one of them at it before the first real request.
    for (int i = 0; i < 6000 && crowd.replies() < 4L * a.clients; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<long long> times;
    const int count = a.count_given ? a.count : 21;
    for (int i = 0; i < count; ++i) {
      times.push_back(first_byte_ns(a));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Percentiles p = percentiles(times);  // in µs
    std::printf(R"({"test":"hostile","clients":%d,"p50":%.1f,"max":%.1f,"unit":"ms","refusals":%ld})"
                "\n",
                a.clients, p.p50 / 1000, *std::max_element(times.begin(), times.end()) / 1e6,
                crowd.replies());
    return 0;
  }
  if (a.test == "queue") {
    // Room for the queue's descriptors.
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
      fds.rlim_cur = fds.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &fds);
    }
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < static_cast<rlim_t>(a.clients) + 64)
      throw std::runtime_error("descriptor limit " + std::to_string(fds.rlim_cur) + " is too low");
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(a.port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<long long> times;
    const int rounds = a.count_given ? a.count : 5;
    for (int round = 0; round < rounds; ++round) {
      std::vector<int> silent;
      silent.reserve(static_cast<std::size_t>(a.clients));
      for (int i = 0; i < a.clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
          throw std::runtime_error("silent connection " + std::to_string(i) + ": " + std::strerror(errno));
        silent.push_back(fd);
      }
      times.push_back(first_byte_ns(a));
      for (int fd : silent)
        ::close(fd);
      // The proxy sees the queue go before the next round.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const Percentiles p = percentiles(times);  // in µs
    std::printf(R"({"test":"queue","silent":%d,"p50":%.1f,"max":%.1f,"unit":"ms"})"
                "\n",
                a.clients, p.p50 / 1000, *std::max_element(times.begin(), times.end()) / 1e6);
    return 0;
  }
  if (a.test == "upload") {
    Connection c(a);
    // Just under the proxies' 64 MiB limit for a model request.
    std::string body = body_of("upload", 64 * 1024 * 1024 - 256);
    const long long start = monotonic_ns();
    c.request("POST", "/v1/messages", body);
    c.body([](std::string_view) { return true; });
    std::printf(R"({"test":"upload","status":%d,"seconds":%.2f})"
                "\n",
                c.status(), (monotonic_ns() - start) / 1e9);
    return 0;
  }
  std::fprintf(stderr, "unknown test %s\n", a.test.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s TEST --port P [--tls --ca F --host H] [--auth A] [--count N] "
                 "[--clients N] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  a.test = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc)
        throw std::runtime_error("missing value for " + k);
      return argv[++i];
    };
    if (k == "--port")
      a.port = std::stoul(next());
    else if (k == "--tls")
      a.tls = true;
    else if (k == "--ca")
      a.ca = next();
    else if (k == "--host")
      a.host = next();
    else if (k == "--auth")
      a.auth = next();
    else if (k == "--count") {
      a.count = std::stoi(next());
      a.count_given = true;
    } else if (k == "--clients")
      a.clients = std::stoi(next());
    else if (k == "--seconds")
      a.seconds = std::stod(next());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  try {
    return run(a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", a.test.c_str(), e.what());
    return 1;
  }
}
