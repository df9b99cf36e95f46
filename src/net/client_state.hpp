#pragma once
// What a `Client` and its copies share: its options and trust, its curl loops and its own
// connections' pools (one of each per event loop), and the URLs it parsed last. Internal to this
// folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace boost::asio {
class execution_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace net::detail {

class Loop;
class ParsedTrust;
struct OwnPool;

// Idle connections a client keeps for reuse on each event loop, through curl and on its own.
inline constexpr std::size_t kIdleConnections = 64;

// The base store's PEM text (see `ClientState::trust_pem`) with `extra` after it.
std::string joined_trust_pem(const ClientOptions& o, const std::string& extra);

// Names a client apart from any other made in this process (an address may be reused).
inline std::atomic<std::uint64_t> next_client_id{1};

struct ClientState {
  ClientOptions options;
  const std::uint64_t id = next_client_id.fetch_add(1, std::memory_order_relaxed);
  // The extra CA file's text, if the options name one.
  std::string extra_ca_pem;
  // With an extra CA: the whole trust store as one PEM text (the base store and the extra file). Made
  // by the first transfer, not when the client is built: finding curl's default bundle loads curl.
  const std::string& trust_pem() const {
    std::call_once(trust_pem_once, [this] { trust_pem_text = joined_trust_pem(options, extra_ca_pem); });
    return trust_pem_text;
  }
  mutable std::once_flag trust_pem_once;
  mutable std::string trust_pem_text;
  // Its certificates parsed (null until the first transfer, or when none parse).
  mutable std::once_flag trust_parsed_once;
  mutable const ParsedTrust* trust_parsed = nullptr;
  // Built by `build_with_own_connections`, with no redirects followed and no proxy in use.
  bool own_eligible = false;
  // See `OwnConnectionOptions::one_thread_callers`.
  bool own_one_thread_callers = false;
  // The own connections' TLS settings (made on first use) and their pools, one per event loop.
  std::mutex own_m;
  std::shared_ptr<boost::asio::ssl::context> own_tls;
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<OwnPool>>> own_pools;

  // The request URL parsed. A client mostly sends to a few URLs again and again (the proxy to the
  // gateway's three paths), and the full parse costs more than the rest of building a request.
  std::optional<Url> parse_url(const std::string& text) {
    // The URL this thread asked for last, without the lock the client's other threads share.
    struct Last {
      std::uint64_t client = 0;
      std::string text;
      std::optional<Url> url;
    };
    thread_local Last last;
    if (last.client == id && last.url && last.text == text)
      return last.url;
    auto url = parse_url_shared(text);
    if (url) {
      last.client = id;
      last.text = text;
      last.url = url;
    }
    return url;
  }
  std::optional<Url> parse_url_shared(const std::string& text) {
    {
      std::lock_guard lock(m);
      for (const auto& [t, u] : parsed)
        if (t == text)
          return u;
    }
    auto url = Url::parse(text);
    if (!url)
      return std::nullopt;
    std::lock_guard lock(m);
    if (parsed.size() >= 16)
      parsed.erase(parsed.begin());
    parsed.emplace_back(text, *url);
    return *url;
  }
  std::vector<std::pair<std::string, Url>> parsed;  // under `m`, oldest first

  // The client's curl loop on the caller's event loop (made on first use). A fresh client never
  // reuses another's connection.
  std::shared_ptr<Loop> loop_for(const boost::asio::any_io_executor& ex);

  ~ClientState();

  std::mutex m;
  std::vector<std::pair<boost::asio::execution_context*, std::shared_ptr<Loop>>> loops;
};

}  // namespace net::detail
