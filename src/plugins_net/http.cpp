#include "plugins_net/http.hpp"
#include "base/result.hpp"
#include "net/status.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>
#include <boost/json.hpp>

namespace plugins_net::http {

namespace json = boost::json;

namespace {

constexpr std::string_view kMissingClientConfig =
    "invalid args `clientConfig` for command `fetch`: expected an object with a string `url`";

std::optional<std::uint64_t> rid_arg(const framework::Invoke& invoke) {
  const auto* obj = invoke.args().if_object();
  const auto* v = obj ? obj->if_contains("rid") : nullptr;
  if (v && v->is_uint64())
    return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0)
    return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_uint64())
    return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0)
    return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// The request body: an array of bytes or a text.
std::expected<std::optional<std::string>, std::string> body_of(const json::object& config) {
  const auto* data = config.if_contains("data");
  if (!data || data->is_null())
    return std::optional<std::string>{};
  if (data->is_string())
    return std::optional<std::string>(std::string(data->as_string()));
  if (data->is_array()) {
    std::string out;
    out.reserve(data->as_array().size());
    for (const auto& b : data->as_array()) {
      if (!b.is_int64() && !b.is_uint64())
        return std::unexpected(
            std::string("invalid args `clientConfig.data` for command `fetch`: expected bytes"));
      auto n = b.is_int64() ? b.as_int64() : static_cast<std::int64_t>(b.as_uint64());
      if (n < 0 || n > 255)
        return std::unexpected(
            std::string("invalid args `clientConfig.data` for command `fetch`: expected bytes"));
      out.push_back(static_cast<char>(n));
    }
    return std::optional<std::string>(std::move(out));
  }
  return base::fail("invalid args `clientConfig.data` for command `fetch`: expected bytes");
}

bool is_token(std::string_view s) {
  if (s.empty())
    return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok)
      return false;
  }
  return true;
}

json::array bytes_json(std::string_view bytes) {
  json::array a;
  a.reserve(bytes.size());
  for (unsigned char c : bytes)
    a.emplace_back(static_cast<std::uint64_t>(c));
  return a;
}

}  // namespace

struct Plugin::State {
  struct Pending {
    net::Request request;
    std::shared_ptr<const net::Client> client;
    bool sending = false;
    runtime::JoinHandle<void> task;
    runtime::JoinHandle<void> expiry;                    // forgets the request if it is not sent in time
    std::optional<framework::InvokeResolver> send_call;  // the fetch_send waiting on it
  };
  struct Body {
    std::shared_ptr<net::Response> response;
    bool reading = false;
    runtime::JoinHandle<void> task;
    std::optional<framework::InvokeResolver> read_call;  // the fetch_read_body waiting on it
  };
  std::mutex m;  // guards the tables; never held across I/O
  std::uint64_t next_rid = 1;
  std::map<std::uint64_t, Pending> requests;
  std::map<std::uint64_t, Body> bodies;
};

Plugin::Plugin(Options options) : state_(std::make_shared<State>()), options_(std::move(options)) {}

std::size_t Plugin::unsent_requests() const {
  std::lock_guard lock(state_->m);
  std::size_t n = 0;
  for (const auto& [rid, pending] : state_->requests)
    n += pending.sending ? 0 : 1;
  return n;
}

Plugin::~Plugin() {
  // In-flight transfers end with the application. Handles are aborted outside the lock: an aborted
  // task may take it on its way out.
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(state_->m);
    for (auto& [_, p] : state_->requests) {
      tasks.push_back(std::move(p.task));
      tasks.push_back(std::move(p.expiry));
    }
    for (auto& [_, b] : state_->bodies)
      tasks.push_back(std::move(b.task));
    state_->requests.clear();
    state_->bodies.clear();
  }
  for (auto& t : tasks)
    t.abort();
}

std::expected<void, std::string> Plugin::initialize(framework::AppHandle&, const framework::Json&) {
  if (!options_.runtime)
    options_.runtime = std::make_shared<runtime::Runtime>(runtime::Options{1, 1});
  return {};
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  auto st = state_;
  auto resolver = invoke.resolver();

  if (cmd == "fetch") {
    const auto* args = invoke.args().if_object();
    const auto* cfg_v = args ? args->if_contains("clientConfig") : nullptr;
    const auto* cfg = cfg_v ? cfg_v->if_object() : nullptr;
    const auto* url_v = cfg ? cfg->if_contains("url") : nullptr;
    if (!url_v || !url_v->is_string()) {
      resolver.reject(std::string(kMissingClientConfig));
      return true;
    }
    std::string url(url_v->as_string());
    if (!options_.scope_check) {
      resolver.reject(fmt::format("url not allowed on the configured scope: {}", url));
      return true;
    }
    if (auto ok = options_.scope_check(invoke, url); !ok) {
      resolver.reject(ok.error());
      return true;
    }
    net::Request req;
    req.url = url;
    if (const auto* m = cfg->if_contains("method"); m && m->is_string() && !m->as_string().empty()) {
      // The method goes into the request line as it is, so it must be a plain token.
      if (!is_token(m->as_string())) {
        resolver.reject(
            std::string("invalid args `clientConfig.method` for command `fetch`: not a valid HTTP method"));
        return true;
      }
      req.method = std::string(m->as_string());
    }
    if (const auto* hs = cfg->if_contains("headers"); hs && !hs->is_null()) {
      bool bad = !hs->is_array();
      if (!bad) {
        for (const auto& h : hs->as_array()) {
          const auto* pair = h.if_array();
          if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_string()) {
            bad = true;
            break;
          }
          req.headers.add(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
        }
      }
      if (bad) {
        resolver.reject(
            std::string("invalid args `clientConfig.headers` for command `fetch`: expected a list of [name, "
                        "value] strings"));
        return true;
      }
    }
    auto body = body_of(*cfg);
    if (!body) {
      resolver.reject(body.error());
      return true;
    }
    if (*body)
      req.body = std::make_shared<const std::string>(std::move(**body));

    net::ClientOptions co = options_.client;
    if (auto ms = count_field(*cfg, "connectTimeout"))
      co.connect_timeout = std::chrono::milliseconds(*ms);
    co.max_redirects = count_field(*cfg, "maxRedirections").value_or(kDefaultMaxRedirects);
    // Each hop is held to the scope of the call that started the request: a redirect must not carry
    // the page to a host its scope does not admit.
    // The copy of the call keeps its grants but no handle on the application, so a pending request
    // does not keep the application alive.
    co.redirect_check =
        [check = options_.scope_check,
         call = framework::Invoke(framework::AppHandle{}, invoke.message(),
                                  framework::InvokeResolver([](bool, framework::Json) {}),
                                  invoke.grants())](const net::Url& next) -> std::optional<std::string> {
      auto href = next.href();
      if (auto ok = check(call, href); !ok)
        return ok.error();
      return std::nullopt;
    };
    auto client = net::Client::build(std::move(co));
    if (!client) {
      resolver.reject(client.error().to_string());
      return true;
    }
    std::uint64_t rid;
    {
      std::lock_guard lock(st->m);
      rid = st->next_rid++;
      auto& pending = st->requests[rid];
      pending = State::Pending{std::move(req), std::make_shared<const net::Client>(std::move(*client))};
      pending.expiry =
          runtime::spawn(*options_.runtime,
                         [st, rid, life = options_.unsent_lifetime,
                          time = runtime::time_or_default(options_.time)]() -> runtime::Task<void> {
                           co_await time->sleep(life);
                           std::optional<State::Pending> unsent;
                           {
                             std::lock_guard lock(st->m);
                             auto it = st->requests.find(rid);
                             if (it != st->requests.end() && !it->second.sending) {
                               unsent = std::move(it->second);
                               st->requests.erase(it);
                             }
                           }
                           // Dropped outside the lock; its handles only detach.
                         });
    }
    resolver.resolve(rid);
    return true;
  }

  if (cmd != "fetch_send" && cmd != "fetch_read_body" && cmd != "fetch_cancel" && cmd != "fetch_cancel_body")
    return false;
  auto rid = rid_arg(invoke);
  if (!rid) {
    resolver.reject(fmt::format("invalid args `rid` for command `{}`: expected a resource id", cmd));
    return true;
  }
  const std::uint64_t id = *rid;
  auto invalid = fmt::format("resource id {} is invalid", id);

  if (cmd == "fetch_cancel") {
    std::optional<State::Pending> pending;
    {
      std::lock_guard lock(st->m);
      auto it = st->requests.find(id);
      if (it != st->requests.end()) {
        pending = std::move(it->second);
        st->requests.erase(it);
      }
    }
    if (!pending) {
      resolver.reject(invalid);
      return true;
    }
    // Aborting the sending task aborts the transfer.
    pending->task.abort();
    pending->expiry.abort();
    if (pending->send_call)
      pending->send_call->reject(std::string("the request was cancelled"));
    resolver.resolve(nullptr);
    return true;
  }

  if (cmd == "fetch_cancel_body") {
    std::optional<State::Body> body;
    {
      std::lock_guard lock(st->m);
      auto it = st->bodies.find(id);
      if (it != st->bodies.end()) {
        body = std::move(it->second);
        st->bodies.erase(it);
      }
    }
    if (!body) {
      resolver.reject(invalid);
      return true;
    }
    body->task.abort();
    if (body->read_call)
      body->read_call->reject(std::string("the response body was cancelled"));
    body.reset();  // the last reference once the reader has unwound: the transfer is aborted
    resolver.resolve(nullptr);
    return true;
  }

  if (cmd == "fetch_send") {
    std::lock_guard lock(st->m);
    auto it = st->requests.find(id);
    if (it == st->requests.end()) {
      resolver.reject(invalid);
      return true;
    }
    if (it->second.sending) {
      resolver.reject(fmt::format("request {} is already being sent", id));
      return true;
    }
    it->second.sending = true;
    it->second.send_call = resolver;
    it->second.expiry.abort();
    auto client = it->second.client;
    auto request = it->second.request;
    it->second.task = runtime::spawn(
        *options_.runtime,
        [st, resolver, client, request, id, head_limit = options_.head_timeout]() -> runtime::Task<void> {
          // However the task ends (answered, failed, or dropped while it waits), the request leaves
          // the table.
          struct Leave {
            std::shared_ptr<State> st;
            std::uint64_t id;
            ~Leave() {
              std::optional<State::Pending> gone;
              std::lock_guard lock(st->m);
              if (auto it = st->requests.find(id); it != st->requests.end() && it->second.sending) {
                gone = std::move(it->second);
                st->requests.erase(it);
              }
            }
          } leave{st, id};
          // The reply's head must come within the limit; the body may then stream for as long as the
          // page reads it (the local service's event streams last for hours).
          auto timed = co_await runtime::timeout(head_limit, client->send(request));
          std::expected<net::Response, net::Error> resp =
              timed ? std::move(*timed)
                    : std::unexpected(net::Error(net::ErrorKind::timeout, "error sending request",
                                                 {net::ErrorCause::text(net::kMsgTimedOut)}));
          {
            std::lock_guard lock(st->m);
            // Cancelled meanwhile: nobody wants the answer any more.
            if (st->requests.erase(id) == 0) {
              resolver.reject(std::string("the request was cancelled"));
              co_return;
            }
          }
          if (!resp) {
            resolver.reject(resp.error().to_string());
            co_return;
          }
          json::object o;
          o["status"] = resp->status();
          o["statusText"] = net::reason_phrase(resp->status());
          o["url"] = resp->url();
          json::array headers;
          for (const auto& [name, value] : resp->headers())
            headers.emplace_back(json::array{json::value(name), json::value(value)});
          o["headers"] = std::move(headers);
          std::uint64_t body_rid;
          {
            std::lock_guard lock(st->m);
            body_rid = st->next_rid++;
            st->bodies[body_rid] = State::Body{std::make_shared<net::Response>(std::move(*resp))};
          }
          o["rid"] = body_rid;
          resolver.resolve(std::move(o));
        });
    return true;
  }

  // fetch_read_body
  std::lock_guard lock(st->m);
  auto it = st->bodies.find(id);
  if (it == st->bodies.end()) {
    resolver.reject(invalid);
    return true;
  }
  if (it->second.reading) {
    resolver.reject(fmt::format("the body of response {} is already being read", id));
    return true;
  }
  it->second.reading = true;
  it->second.read_call = resolver;
  auto response = it->second.response;
  it->second.task = runtime::spawn(*options_.runtime, [st, resolver, response, id]() -> runtime::Task<void> {
    auto chunk = co_await response->next_chunk();
    bool gone = false;
    {
      std::lock_guard lock(st->m);
      auto b = st->bodies.find(id);
      if (b == st->bodies.end())
        gone = true;
      else if (!chunk || !*chunk)
        st->bodies.erase(b);  // finished or failed: the resource is released
      else {
        b->second.reading = false;
        b->second.read_call.reset();
      }
    }
    if (gone) {
      resolver.reject(std::string("the response body was cancelled"));
      co_return;
    }
    if (!chunk) {
      resolver.reject(chunk.error().to_string());
      co_return;
    }
    json::object o;
    if (*chunk) {
      o["data"] = bytes_json(**chunk);
      o["done"] = false;
    } else {
      o["data"] = json::array{};
      o["done"] = true;
    }
    resolver.resolve(std::move(o));
  });
  return true;
}

}  // namespace plugins_net::http
