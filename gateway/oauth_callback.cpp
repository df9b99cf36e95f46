#include "gateway/oauth_callback.hpp"

#include <utility>
#include <variant>

#include "base/text.hpp"
#include "gateway/credential.hpp"  // account::kInternal

namespace lyceo_gateway::oauth {

using namespace std::chrono_literals;

// --- Cancellation ---------------------------------------------------------------------------------

struct CancelSignal::State {
  std::atomic<bool> raised{false};
  runtime::Notify notify;
};

CancelSignal::CancelSignal() : st_(std::make_shared<State>()) {}

void CancelSignal::raise() const {
  st_->raised.store(true, std::memory_order_release);
  st_->notify.notify_all();
}

bool CancelSignal::raised() const noexcept {
  return st_->raised.load(std::memory_order_acquire);
}

runtime::Task<void> CancelSignal::wait() const {
  auto st = st_;
  auto is_raised = [st] { return st->raised.load(std::memory_order_acquire); };
  co_await st->notify.wait_until(is_raised);
}

// --- Replies --------------------------------------------------------------------------------------

CallbackReply page_response(int status, std::string body) {
  CallbackReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", body.empty() ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
  reply.headers.add("x-content-type-options", "nosniff");
  reply.headers.add("Cache-Control", "no-store");
  reply.headers.add("referrer-policy", "no-referrer");
  reply.body = std::move(body);
  return reply;
}

namespace {

constexpr std::string_view kPageHead =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
    "<title>Brevaro Lyceo</title><style>"
    "html,body{margin:0;height:100%;background:#f6f5f2;color:#1f1f1f;font:16px/1.55 -apple-system,"
    "BlinkMacSystemFont,'Segoe UI',Helvetica,Arial,'PingFang SC','Hiragino Sans GB','Microsoft YaHei',"
    "sans-serif}"
    "main{max-width:34rem;margin:14vh auto 0;padding:0 1.5rem}"
    "h1{font-size:1.35rem;margin:0 0 .5rem}"
    "p{margin:.35rem 0}"
    ".zh{color:#555}"
    ".mark{display:inline-block;width:2.75rem;height:2.75rem;border-radius:50%;margin-bottom:1rem;"
    "line-height:2.75rem;text-align:center;font-size:1.4rem;color:#fff}"
    ".ok{background:#2d8f5a}"
    ".no{background:#b4532a}"
    ".err{background:#6b6b6b}"
    ".steps{margin:1rem 0 0;padding-left:1.2rem}"
    ".steps li{margin:.3rem 0}"
    "</style></head><body><main>";

constexpr std::string_view kPageTail = "</main></body></html>";

constexpr std::string_view kSignedIn =
    "<h1>Signed in · 已登录</h1>"
    "<p>You can close this tab and return to Brevaro Lyceo.</p>"
    "<p class=zh>可以关闭此标签页，回到 Brevaro Lyceo。</p>";

constexpr std::string_view kNotEnabled =
    "<h1>This account is not enabled for Brevaro Lyceo</h1>"
    "<p>Sign-in worked, but this Google/GitHub identity is not on the Lyceo allow list and no invitation "
    "was given.</p>"
    "<ol class=steps>"
    "<li>Ask your course or lab administrator for an invitation code.</li>"
    "<li>Back in Brevaro Lyceo, choose <b>Sign up</b>, enter the code, then sign in with the same "
    "account.</li>"
    "<li>If you believe you should already have access, send the administrator the email address of the "
    "account you used.</li>"
    "</ol>"
    "<p class=zh>此 Google/GitHub 账号尚未开通 Brevaro "
    "Lyceo：登录本身成功，但账号不在允许名单里，也没有邀请码。</p>"
    "<ol class=\"steps zh\">"
    "<li>向课程或实验室管理员索取邀请码。</li>"
    "<li>回到 Brevaro Lyceo，选择「注册」，填入邀请码，再用同一账号登录。</li>"
    "<li>如果你认为自己本应有权限，把所用账号的邮箱发给管理员。</li>"
    "</ol>"
    "<p>You can close this tab now. · 现在可以关闭此标签页。</p>";

constexpr std::string_view kNotCompleted =
    "<h1>Sign-in did not complete</h1>"
    "<p>The response from the sign-in service was not what Brevaro Lyceo expected. Nothing was changed.</p>"
    "<p>Close this tab, return to Brevaro Lyceo and try again. If it keeps failing, check your network and "
    "that the clock on this computer is correct.</p>"
    "<p class=zh>登录未完成：登录服务返回的内容不符合预期，没有做任何更改。关闭此标签页，回到 Brevaro Lyceo "
    "重试；若持续失败，请检查网络和本机时间是否正确。</p>";

}  // namespace

std::string result_page(CallbackKind kind) {
  std::string_view mark_class, mark, fragment;
  switch (kind) {
    case CallbackKind::Code:
      mark_class = "ok", mark = "✓", fragment = kSignedIn;
      break;
    case CallbackKind::NotAuthorised:
      mark_class = "no", mark = "!", fragment = kNotEnabled;
      break;
    case CallbackKind::Failed:
      mark_class = "err", mark = "×", fragment = kNotCompleted;
      break;
  }
  std::string page;
  page.reserve(kPageHead.size() + fragment.size() + kPageTail.size() + 64);
  page += kPageHead;
  page += "<span class=\"mark ";
  page += mark_class;
  page += "\">";
  page += mark;
  page += "</span>";
  page += fragment;
  page += kPageTail;
  return page;
}

CallbackReply handle_callback(const net::RequestHead& request, CallbackContext& context) {
  auto outcome = read_callback(request, context);
  if (!outcome)
    return page_response(404, {});
  // Of two valid callbacks (a reload of the page) exactly one is answered; the other's code is wiped
  // with its outcome.
  bool unanswered = false;
  if (!context.answered.compare_exchange_strong(unanswered, true, std::memory_order_acq_rel))
    return page_response(404, {});
  const CallbackKind kind = outcome->kind;
  // The outcome reaches the wait before the page is written. Once the wait has ended the channel is
  // closed: the page would then claim what the desktop no longer does, so the browser gets a 404.
  if (!context.outcomes.try_send(std::move(*outcome)))
    return page_response(404, {});
  context.handed_over.store(true, std::memory_order_release);
  context.outcome_ready.notify_all();
  CallbackReply reply = page_response(200, result_page(kind));
  reply.answered = true;
  return reply;
}

// --- The listener and its server ------------------------------------------------------------------

using ContextGate = runtime::SharedOneShot<std::shared_ptr<CallbackContext>>;

struct Listener::Impl {
  net::Server server;
  // Opened by the wait with its context; connections that came earlier are held until then.
  runtime::SharedOneShotSender<std::shared_ptr<CallbackContext>> open;
  ListenerLimits limits;
  std::uint16_t port = 0;
};

Listener::Listener() noexcept = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const noexcept {
  return impl_ ? impl_->port : 0;
}

namespace {

// Marks the valid callback's page as written when the connection is done with it, however it ends.
struct PageDone {
  CallbackContext* context = nullptr;
  ~PageDone() {
    if (context == nullptr)
      return;
    context->page_done.store(true, std::memory_order_release);
    context->page_written.notify_all();
  }
};

runtime::Task<void> serve_request(ContextGate gate, net::Exchange& exchange) {
  auto opened = co_await gate.wait();
  if (!opened || !*opened) {
    const CallbackReply refused = page_response(404, {});
    co_await exchange.respond(refused.status, refused.headers, refused.body);
    co_return;
  }
  std::shared_ptr<CallbackContext> context = std::move(*opened);
  const CallbackReply reply = handle_callback(exchange.head(), *context);
  PageDone done{reply.answered ? context.get() : nullptr};
  co_await exchange.respond(reply.status, reply.headers, reply.body);
}

}  // namespace

std::expected<Listener, std::uint8_t> Listener::bind(runtime::Runtime& rt, ListenerLimits limits) {
  auto gate = runtime::shared_oneshot<std::shared_ptr<CallbackContext>>();
  net::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.max_connections = kMaxConnections;
  // A newcomer takes the place of the connection that has waited longest for its request; one that
  // is being answered is never closed for it.
  options.evict_waiting = true;
  options.head_timeout = limits.head_read;
  options.write_timeout = limits.page_write;
  options.keep_alive = false;  // one request per connection
  net::Handler handler = [gate = std::move(gate.receiver)](net::Exchange& exchange) {
    return serve_request(gate, exchange);
  };
  auto server = net::Server::start(rt.executor(), std::move(options), std::move(handler));
  if (!server || server->port() == 0)
    return std::unexpected(account::kInternal);
  Listener listener;
  listener.impl_ = std::make_unique<Impl>();
  listener.impl_->port = server->port();
  listener.impl_->server = std::move(*server);
  listener.impl_->open = std::move(gate.sender);
  listener.impl_->limits = limits;
  return listener;
}

// --- The wait -------------------------------------------------------------------------------------

runtime::Task<std::expected<CallbackCode, std::uint8_t>> wait_for_callback(OAuthPending pending,
                                                                           std::chrono::milliseconds limit,
                                                                           CancelSignal cancelled) {
  using Result = std::expected<CallbackCode, std::uint8_t>;
  Listener::Impl* listener = pending.listener.impl();
  if (listener == nullptr)
    co_return Result(std::unexpect, account::kInternal);

  auto channel = runtime::channel<CallbackOutcome>(1);
  runtime::Receiver<CallbackOutcome> outcomes = std::move(channel.receiver);
  auto context = std::make_shared<CallbackContext>();
  context->authority = "127.0.0.1:" + std::to_string(pending.port);
  context->state = std::move(pending.state);
  context->outcomes = std::move(channel.sender);
  listener->open.send(context);

  // The limit runs from here and is not extended by connections.
  auto is_handed_over = [ctx = context.get()] { return ctx->handed_over.load(std::memory_order_acquire); };
  auto arrived = context->outcome_ready.wait_until(is_handed_over);
  auto cancel = cancelled.wait();
  auto either = runtime::race(std::move(cancel), std::move(arrived));
  auto expiry = runtime::sleep(limit);
  auto ended = co_await runtime::race(std::move(expiry), std::move(either));
  const std::uint8_t failure = ended.index() == 0                ? kOAuthTimeout
                               : std::get<1>(ended).index() == 0 ? kOAuthCancelled
                                                                 : account::kInternal;

  // From here on no callback can be answered with a page. One that was handed over before the close
  // has already been shown to the browser, and so it is the result, whatever ended the wait.
  outcomes.close();
  std::optional<CallbackOutcome> outcome;
  if (auto got = outcomes.try_recv())
    outcome = std::move(*got);

  if (outcome) {
    // Let the browser take its page before the connections are closed.
    auto is_done = [ctx = context.get()] { return ctx->page_done.load(std::memory_order_acquire); };
    auto written = context->page_written.wait_until(is_done);
    const auto bound = listener->limits.page_write + 1s;
    co_await runtime::timeout(bound, std::move(written));
  }
  pending.listener = Listener();  // the port closes, every connection with it

  if (outcome && outcome->kind == CallbackKind::Code)
    co_return CallbackCode{std::move(outcome->code), std::move(pending.verifier)};
  pending.verifier.clear();
  if (outcome)
    co_return Result(std::unexpect,
                     outcome->kind == CallbackKind::NotAuthorised ? kOAuthNotAuthorised : kOAuthFailed);
  co_return Result(std::unexpect, failure);
}

}  // namespace lyceo_gateway::oauth
