// Sending a request: one hop after another as far as redirects are followed, each over the client's
// own connections where it may use them, else through curl.

#include "net/http_client.hpp"
#include "net/client_state.hpp"
#include "net/curl_on_demand.hpp"
#include "net/curl_transfers.hpp"
#include "net/own_exchange.hpp"
#include "net/own_pool.hpp"
#include "net/transfer.hpp"

#include <boost/asio/this_coro.hpp>
#include "base/text.hpp"

namespace net {

bool is_cross_origin_safe(std::string_view name) {
  // What describes the request or the content it carries, never who sends it.
  static constexpr std::string_view kSafe[] = {
      "Accept",           "Accept-Encoding", "Accept-Language", "Cache-Control",
      "Content-Language", "Content-Type",    "Pragma",          "User-Agent",
  };
  for (auto s : kSafe)
    if (base::ascii_iequals(s, name))
      return true;
  return false;
}

namespace detail {

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

ClientState::~ClientState() {
  for (auto& [key, l] : loops)
    retire_loop(l);
  for (auto& [key, p] : own_pools)
    p->close_all();
}

}  // namespace detail

const ClientOptions& Client::options() const noexcept {
  return state_->options;
}

runtime::Task<std::expected<Response, Error>> Client::send(Request req) const {
  auto sending = send_within(std::move(req), std::nullopt);
  auto r = co_await std::move(sending);
  co_return std::move(*r);
}

runtime::Task<std::optional<std::expected<Response, Error>>> Client::send_until(
    Request request, std::chrono::steady_clock::time_point head_deadline) const {
  // Not a coroutine of its own: one frame and one resumption less per request.
  return send_within(std::move(request), head_deadline);
}

runtime::Task<std::optional<std::expected<Response, Error>>> Client::send_within(
    Request req, std::optional<std::chrono::steady_clock::time_point> head_deadline) const {
  auto cs = state_;
  auto url = cs->parse_url(req.url);
  if (!url)
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("relative URL without a base")}));
  if (url->scheme() != "http" && url->scheme() != "https")
    co_return std::unexpected(
        Error(ErrorKind::builder, "builder error", {ErrorCause::text("URL scheme is not allowed")}));
  const auto caller = co_await boost::asio::this_coro::executor;
  std::shared_ptr<detail::Loop> loop;
  if (!cs->own_eligible)
    loop = cs->loop_for(caller);
  // The request is this call's own copy: its parts are taken over rather than copied again.
  std::string method = req.method.empty() ? std::string("GET") : std::move(req.method);
  auto body = std::move(req.body);
  auto source = std::move(req.body_source);
  const auto source_length = req.body_length;
  Headers headers = std::move(req.headers);
  Url current = std::move(*url);
  // One deadline for the whole exchange: each hop gets only what the earlier ones left.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (auto total = req.timeout ? req.timeout : cs->options.timeout)
    deadline = std::chrono::steady_clock::now() + *total;

  for (std::size_t hop = 0;; ++hop) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left->count() <= 0)
        co_return std::unexpected(Error(ErrorKind::timeout, "error sending request",
                                        {ErrorCause{std::string(kMsgTimedOut), true, false}}, false));
    }
    std::expected<std::shared_ptr<detail::Transfer>, Error> started;
    std::optional<detail::OwnStart> in_caller;
    if (cs->own_eligible) {
      auto prepared =
          detail::prepare_own(cs, caller, current, left, method, body, headers, source, source_length);
      if (!prepared)
        co_return std::unexpected(prepared.error());
      started = prepared->t;
      if (prepared->in_caller)
        in_caller = std::move(*prepared);
      else
        detail::start_own(cs, std::move(*prepared));
    } else {
      started =
          detail::start_curl(*cs, loop, caller, current, left, method, body, headers, source, source_length);
    }
    if (!started)
      co_return std::unexpected(started.error());
    detail::TransferGuard guard{*started};
    auto t = guard.t;
    if (in_caller) {
      auto running = detail::own_send_in_caller(cs, std::move(*in_caller), head_deadline);
      if (co_await std::move(running))
        co_return std::nullopt;  // the guard aborts the transfer
    }
    using Head = std::expected<int, Error>;
    std::optional<Head> waited = co_await detail::wait_until(
        *t,
        [&]() -> std::optional<Head> {
          if (t->head_ready)
            return Head(t->status);
          if (t->done)
            return Head(std::unexpect,
                        t->error ? *t->error : Error(ErrorKind::request, "error sending request"));
          return std::nullopt;
        },
        head_deadline);
    if (!waited)
      co_return std::nullopt;  // the guard aborts the transfer
    Head& head = *waited;
    if (!head)
      co_return std::unexpected(head.error());

    Response resp;
    {
      std::lock_guard lock(t->m);
      resp.status_ = t->status;
      resp.version_ = t->version;
      resp.headers_ = t->headers;
    }
    resp.url_ = current.href();
    auto location = resp.headers_.get("Location");
    // A streamed body went out once and cannot follow the redirect.
    if (cs->options.max_redirects == 0 || !detail::is_redirect(resp.status_) || !location || source) {
      resp.transfer_ = std::move(guard.t);
      co_return resp;
    }
    if (hop >= cs->options.max_redirects)
      co_return std::unexpected(
          Error(ErrorKind::redirect, "too many redirects", {ErrorCause::text("too many redirects")}, true));
    auto next = current.join(*location);
    if (!next || (next->scheme() != "http" && next->scheme() != "https"))
      co_return std::unexpected(Error(ErrorKind::redirect, "invalid redirect",
                                      {ErrorCause::text("invalid redirect location")}, true));
    if (cs->options.redirect_check) {
      if (auto refusal = cs->options.redirect_check(*next))
        co_return std::unexpected(Error(ErrorKind::redirect, *refusal, {}, true));
    }
    if (resp.status_ == 303 || ((resp.status_ == 301 || resp.status_ == 302) && method == "POST")) {
      if (method != "HEAD")
        method = "GET";
      body.reset();
      headers.remove("Content-Type");
      headers.remove("Content-Length");
    }
    if (next->origin() != current.origin()) {
      // Credentials are for the origin they were meant for, whatever header carries them.
      Headers kept;
      for (const auto& [name, value] : headers)
        if (is_cross_origin_safe(name))
          kept.add(name, value);
      headers = std::move(kept);
    }
    current = *next;
  }
}

std::optional<std::string> http_library_unavailable() {
  return detail::curl_load_error();
}

}  // namespace net
