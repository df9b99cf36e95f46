// The loopback callback of a browser sign-in: which requests count as the callback, the result pages,
// and the wait over real sockets with a raw client acting as the browser (limit, cancellation,
// eviction of idle connections, the head-read limit, the port closing afterwards, and the browser and
// the desktop agreeing on the outcome when the wait ends at the same moment).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "fixtures/net/raw_client.hpp"
#include "gateway/oauth.hpp"
#include "gateway/oauth_callback.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace oauth = lyceo_gateway::oauth;
using namespace std::chrono_literals;
using oauth::CallbackKind;
using test_net::RawClient;

constexpr std::string_view kState = "StAtE_0123456789-abcdefghijklmnopqrstuvwxyz";

// --- Which requests are the callback ---------------------------------------------------------------

std::shared_ptr<oauth::CallbackContext> make_context(std::string authority = "127.0.0.1:4321") {
  auto context = std::make_shared<oauth::CallbackContext>();
  context->authority = std::move(authority);
  context->state = base::Secret(kState);
  return context;
}

net::RequestHead head(std::string method, std::string target,
                      std::vector<std::string> hosts = {"127.0.0.1:4321"}) {
  net::RequestHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  for (auto& host : hosts)
    h.headers.add("Host", host);
  return h;
}

std::string with_state(std::string_view rest) {
  return "/callback?state=" + std::string(kState) + std::string(rest);
}

TEST(ReadCallback, AcceptsOnlyTheExactCallbackAndDecidesItsOutcome) {
  const std::string s(kState);
  const std::string code512(512, 'c');
  struct Case {
    std::string name;
    net::RequestHead request;
    std::optional<CallbackKind> kind;  // nothing: not a callback
    std::string code = {};
  };
  const std::vector<Case> cases = {
      {"code", head("GET", with_state("&code=4/0Ab-x.y~z")), CallbackKind::Code, "4/0Ab-x.y~z"},
      {"code before state", head("GET", "/callback?code=abc&state=" + s), CallbackKind::Code, "abc"},
      {"escaped key and value", head("GET", "/callback?st%61te=" + s + "&code=a%2Fb"), CallbackKind::Code,
       "a/b"},
      {"empty pairs skipped", head("GET", "/callback?&&state=" + s + "&&code=abc&"), CallbackKind::Code,
       "abc"},
      {"code of 512 bytes", head("GET", with_state("&code=" + code512)), CallbackKind::Code, code512},
      {"code of 513 bytes", head("GET", with_state("&code=" + code512 + "c")), CallbackKind::Failed},
      {"code with a space", head("GET", with_state("&code=a+b")), CallbackKind::Failed},
      {"code with a control byte", head("GET", with_state("&code=a%01b")), CallbackKind::Failed},
      {"code with a non-ASCII byte", head("GET", with_state("&code=a%C3%A9")), CallbackKind::Failed},
      {"empty code", head("GET", with_state("&code=")), CallbackKind::Failed},
      {"code without =", head("GET", with_state("&code")), CallbackKind::Failed},
      {"code and error", head("GET", with_state("&code=abc&error=x")), CallbackKind::Failed},
      {"not authorised", head("GET", with_state("&error=not_authorised")), CallbackKind::NotAuthorised},
      {"access denied", head("GET", with_state("&error=access_denied")), CallbackKind::Failed},
      {"state alone", head("GET", with_state("")), CallbackKind::Failed},
      {"wrong state", head("GET", "/callback?code=abc&state=" + s.substr(0, 42) + "Z"), std::nullopt},
      {"shorter state", head("GET", "/callback?code=abc&state=" + s.substr(0, 42)), std::nullopt},
      {"longer state", head("GET", "/callback?code=abc&state=" + s + "Z"), std::nullopt},
      {"empty state", head("GET", "/callback?code=abc&state="), std::nullopt},
      {"no state", head("GET", "/callback?code=abc"), std::nullopt},
      {"another key", head("GET", with_state("&code=abc&scope=email")), std::nullopt},
      {"state twice", head("GET", with_state("&code=abc&state=" + s)), std::nullopt},
      {"code twice", head("GET", with_state("&code=abc&code=abc")), std::nullopt},
      {"error twice", head("GET", with_state("&error=not_authorised&error=not_authorised")), std::nullopt},
      {"no query", head("GET", "/callback"), std::nullopt},
      {"empty query", head("GET", "/callback?"), std::nullopt},
      {"trailing slash", head("GET", "/callback/?state=" + s + "&code=abc"), std::nullopt},
      {"other case", head("GET", "/Callback?state=" + s + "&code=abc"), std::nullopt},
      {"escaped path", head("GET", "/%63allback?state=" + s + "&code=abc"), std::nullopt},
      {"absolute form", head("GET", "http://127.0.0.1:4321" + with_state("&code=abc")), std::nullopt},
      {"POST", head("POST", with_state("&code=abc")), std::nullopt},
      {"HEAD", head("HEAD", with_state("&code=abc")), std::nullopt},
      {"lower-case get", head("get", with_state("&code=abc")), std::nullopt},
      {"localhost", head("GET", with_state("&code=abc"), {"localhost:4321"}), std::nullopt},
      {"another port", head("GET", with_state("&code=abc"), {"127.0.0.1:4322"}), std::nullopt},
      {"no port", head("GET", with_state("&code=abc"), {"127.0.0.1"}), std::nullopt},
      {"two Host headers", head("GET", with_state("&code=abc"), {"127.0.0.1:4321", "127.0.0.1:4321"}),
       std::nullopt},
      {"no Host header", head("GET", with_state("&code=abc"), {}), std::nullopt},
  };
  auto context = make_context();
  for (const auto& c : cases) {
    auto outcome = oauth::read_callback(c.request, *context);
    ASSERT_EQ(outcome.has_value(), c.kind.has_value()) << c.name;
    if (!outcome)
      continue;
    EXPECT_EQ(outcome->kind, *c.kind) << c.name;
    EXPECT_EQ(outcome->code.expose(), c.code) << c.name;
  }
}

// --- Replies and pages -----------------------------------------------------------------------------

std::vector<net::Headers::Field> fields(const net::Headers& h) {
  return {h.begin(), h.end()};
}

TEST(CallbackReplies, CarryTheFixedHeadersInOrder) {
  using F = net::Headers::Field;
  const auto empty = oauth::page_response(404, {});
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(fields(empty.headers), (std::vector<F>{{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"x-content-type-options", "nosniff"},
                                                   {"Cache-Control", "no-store"},
                                                   {"referrer-policy", "no-referrer"}}));
  const auto page = oauth::page_response(200, "<p>x</p>");
  EXPECT_EQ(page.headers.fields().front(), F("Content-Type", "text/html; charset=utf-8"));
  EXPECT_EQ(page.headers.size(), 4u);
}

TEST(ResultPage, IsOneSelfContainedLineWithTheOutcomesPieces) {
  struct Case {
    CallbackKind kind;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {CallbackKind::Code,
       {"<span class=\"mark ok\">✓</span><h1>Signed in · 已登录</h1>",
        "<p>You can close this tab and return to Brevaro Lyceo.</p><p class=zh>"}},
      {CallbackKind::NotAuthorised,
       {"<span class=\"mark no\">!</span><h1>This account is not enabled for Brevaro Lyceo</h1>",
        "<ol class=steps><li>Ask your course", "choose <b>Sign up</b>, enter the code",
        "<ol class=\"steps zh\"><li>", "<p>You can close this tab now. · 现在可以关闭此标签页。</p></main>"}},
      {CallbackKind::Failed,
       {"<span class=\"mark err\">×</span><h1>Sign-in did not complete</h1>", "<p class=zh>登录未完成："}},
  };
  for (const auto& c : cases) {
    const std::string page = oauth::result_page(c.kind);
    EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">")) << page;
    EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                        "style-src 'unsafe-inline'\">"),
              std::string::npos);
    EXPECT_NE(page.find("<title>Brevaro Lyceo</title><style>html,body{"), std::string::npos);
    EXPECT_EQ(page.find('\n'), std::string::npos);
    EXPECT_EQ(page.find("}\n"), std::string::npos);
    for (std::string_view banned : {"<script", "<img", "<link", "src=", "href="})
      EXPECT_EQ(page.find(banned), std::string::npos) << banned;
    EXPECT_TRUE(base::utf8_valid(page));
    for (const auto& piece : c.pieces)
      EXPECT_NE(page.find(piece), std::string::npos) << piece;
  }
}

TEST(HandleCallback, AnswersOnlyTheFirstValidCallbackAndOnlyWhileTheWaitRuns) {
  auto channel = runtime::channel<oauth::CallbackOutcome>(1);
  auto context = make_context();
  context->outcomes = std::move(channel.sender);
  const auto invalid = oauth::handle_callback(head("GET", "/callback?code=abc"), *context);
  EXPECT_EQ(invalid.status, 404);
  EXPECT_FALSE(invalid.answered);

  const auto valid = head("GET", with_state("&code=abc"));
  const auto first = oauth::handle_callback(valid, *context);
  EXPECT_EQ(first.status, 200);
  EXPECT_TRUE(first.answered);
  EXPECT_NE(first.body.find("Signed in"), std::string::npos);
  // A reload of the page: 404, and nothing more for the wait.
  const auto again = oauth::handle_callback(valid, *context);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(channel.receiver.size(), 1u);
  auto got = channel.receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, CallbackKind::Code);
  EXPECT_EQ(got->code.expose(), "abc");

  // Once the wait has ended no page may claim a result the desktop did not take.
  auto closed = runtime::channel<oauth::CallbackOutcome>(1);
  auto late = make_context();
  late->outcomes = std::move(closed.sender);
  closed.receiver.close();
  const auto after = oauth::handle_callback(valid, *late);
  EXPECT_EQ(after.status, 404);
  EXPECT_FALSE(after.answered);
}

TEST(CancelSignal, IsKeptWhenRaisedBeforeTheWait) {
  runtime::Runtime rt;
  oauth::CancelSignal signal;
  oauth::CancelSignal copy = signal;
  copy.raise();
  EXPECT_TRUE(signal.raised());
  auto waited = runtime::block_on(rt, runtime::timeout(5s, signal.wait()));
  ASSERT_TRUE(waited);
  EXPECT_TRUE(*waited);
}

// --- The wait over real sockets ---------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (base::ascii_iequals(n, name))
        return v;
    return std::nullopt;
  }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos)
    return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const auto colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), std::string(base::trim(line.substr(colon + 1))));
    at = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+')
      out += ' ';
    else if (text[i] == '%' && i + 2 < text.size())
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)), i += 2;
    else
      out += text[i];
  }
  return out;
}

std::map<std::string, std::string> query_of(const net::Url& url) {
  std::map<std::string, std::string> out;
  const std::string text = url.query().value_or("");
  std::string_view q = text;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
  }
  return out;
}

// True once nothing listens on the port any more.
bool port_closes(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    try {
      RawClient probe(port);
    } catch (const std::runtime_error&) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using WaitResult = std::expected<oauth::CallbackCode, std::uint8_t>;

class CallbackServerTest : public ::testing::Test {
 protected:
  // Binds a listener and makes the attempt's values, as the session does before opening the browser.
  void bind(oauth::ListenerLimits limits = {.head_read = 10s, .page_write = 5s}) {
    auto listener = oauth::Listener::bind(rt, limits);
    ASSERT_TRUE(listener);
    auto state = oauth::new_code_verifier();
    auto verifier = oauth::new_code_verifier();
    ASSERT_TRUE(state && verifier);
    port = listener->port();
    ASSERT_NE(port, 0);
    state_text = std::string(state->expose());
    verifier_text = std::string(verifier->expose());
    pending.emplace();
    pending->listener = std::move(*listener);
    pending->state = std::move(*state);
    pending->verifier = std::move(*verifier);
    pending->port = port;
    authority = "127.0.0.1:" + std::to_string(port);
  }
  void start_wait(std::chrono::milliseconds limit = 20s) {
    wait = runtime::spawn(rt, oauth::wait_for_callback(std::move(*pending), limit, cancel));
    pending.reset();
  }
  void start(std::chrono::milliseconds limit = 20s,
             oauth::ListenerLimits limits = {.head_read = 10s, .page_write = 5s}) {
    bind(limits);
    start_wait(limit);
  }
  WaitResult result() {
    auto r = wait.wait();
    EXPECT_TRUE(r);
    return r ? std::move(*r) : WaitResult(std::unexpect, 255);
  }
  std::string get(std::string_view target, std::string_view host = {}) const {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\nHost: " + std::string(host.empty() ? authority : host) + "\r\n\r\n";
  }
  std::string callback(std::string_view rest) const {
    return "/callback?state=" + state_text + std::string(rest);
  }
  Reply send(std::string_view raw) const {
    RawClient client(port);
    client.send(raw);
    Reply r;
    const std::string text = client.read(5000ms, &r.closed);
    Reply parsed = parse_reply(text);
    parsed.closed = r.closed;
    return parsed;
  }

  runtime::Runtime rt;
  oauth::CancelSignal cancel;
  std::optional<oauth::OAuthPending> pending;
  runtime::JoinHandle<WaitResult> wait;
  std::uint16_t port = 0;
  std::string authority, state_text, verifier_text;
};

// The browser follows the start address back: the port and the state come from it, and the verifier
// handed back matches the challenge it carried.
TEST_F(CallbackServerTest, TheBrowserComingBackWithACodeEndsTheWaitWithCodeAndVerifier) {
  bind();
  auto origin = net::Url::parse("https://account.test");
  ASSERT_TRUE(origin);
  const auto query = query_of(oauth::start_url(*origin, *pending, oauth::LyceoProvider::Github, "inv 1"));
  start_wait();

  const std::string browser_host = "127.0.0.1:" + query.at("port");
  const Reply reply = send(get("/callback?code=4%2F0AbC-d.e_f~g&state=" + query.at("state"), browser_host));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.closed);  // one request per connection
  ASSERT_GE(reply.headers.size(), 4u);
  EXPECT_EQ(reply.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(reply.headers[1].first, "x-content-type-options");
  EXPECT_EQ(reply.headers[2].first, "Cache-Control");
  EXPECT_EQ(reply.headers[3].first, "referrer-policy");
  EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
  EXPECT_TRUE(reply.header("date"));
  EXPECT_EQ(reply.body, oauth::result_page(CallbackKind::Code));

  const auto r = result();
  ASSERT_TRUE(r) << int(r.error());
  EXPECT_EQ(r->code.expose(), "4/0AbC-d.e_f~g");
  EXPECT_EQ(r->verifier.expose(), verifier_text);
  EXPECT_EQ(oauth::code_challenge(r->verifier.expose()), query.at("code_challenge"));
  EXPECT_TRUE(port_closes(port));
}

// Requests that are not the callback get an empty 404 and the wait goes on; the real one then ends it.
TEST_F(CallbackServerTest, EveryOtherRequestGetsAnEmpty404AndTheWaitGoesOn) {
  start();
  const std::string wrong_state(43, 'A');
  const std::vector<std::string> refused = {
      get("/callback?code=abc&state=" + wrong_state),
      get("/callback?code=abc"),
      get(callback("&code=abc&scope=email")),
      get(callback("&code=abc&state=" + state_text)),
      get(callback("&code=abc"), "localhost:" + std::to_string(port)),
      get(callback("&code=abc"), "127.0.0.1:" + std::to_string(port + 1)),
      "GET " + callback("&code=abc") + " HTTP/1.1\r\nHost: " + authority + "\r\nHost: " + authority +
          "\r\n\r\n",
      "POST " + callback("&code=abc") + " HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 0\r\n\r\n",
      get("/callback/?state=" + state_text + "&code=abc"),
      get("/callback"),
      get("http://" + authority + callback("&code=abc")),
      "GET " + callback("&code=abc") + " HTTP/1.0\r\n\r\n",
  };
  for (const auto& raw : refused) {
    const Reply reply = send(raw);
    EXPECT_EQ(reply.status, 404) << raw;
    EXPECT_EQ(reply.body, "") << raw;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << raw;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << raw;
    EXPECT_EQ(reply.header("Cache-Control"), "no-store") << raw;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << raw;
    EXPECT_EQ(reply.header("content-length"), "0") << raw;
  }
  EXPECT_FALSE(wait.is_finished());
  EXPECT_EQ(send(get(callback("&code=abc"))).status, 200);
  const auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code.expose(), "abc");
}

TEST_F(CallbackServerTest, AnErrorCallbackShowsItsPageAndEndsTheWaitWithItsKind) {
  struct Case {
    std::string rest;
    CallbackKind page;
    std::uint8_t error;
  };
  const std::vector<Case> cases = {
      {"&error=not_authorised", CallbackKind::NotAuthorised, oauth::kOAuthNotAuthorised},
      {"&error=access_denied", CallbackKind::Failed, oauth::kOAuthFailed},
      {"&code=abc&error=not_authorised", CallbackKind::Failed, oauth::kOAuthFailed},
      {"&code=" + std::string(513, 'c'), CallbackKind::Failed, oauth::kOAuthFailed},
      {"&code=a+b", CallbackKind::Failed, oauth::kOAuthFailed},
  };
  for (const auto& c : cases) {
    start();
    const Reply reply = send(get(callback(c.rest)));
    EXPECT_EQ(reply.status, 200) << c.rest;
    EXPECT_EQ(reply.body, oauth::result_page(c.page)) << c.rest;
    const auto r = result();
    ASSERT_FALSE(r) << c.rest;
    EXPECT_EQ(r.error(), c.error) << c.rest;
    EXPECT_TRUE(port_closes(port));
  }
}

TEST_F(CallbackServerTest, TheLimitEndsTheWaitAndClosesThePort) {
  start(150ms);
  RawClient idle(port);
  const auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), oauth::kOAuthTimeout);
  bool closed = false;
  EXPECT_EQ(idle.read(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(port_closes(port));
}

TEST_F(CallbackServerTest, ACancelBeforeTheWaitEndsItAsSoonAsItStarts) {
  bind();
  cancel.raise();
  start_wait(20s);
  const auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), oauth::kOAuthCancelled);
  EXPECT_TRUE(port_closes(port));
}

TEST_F(CallbackServerTest, ACancelDuringTheWaitClosesOpenConnections) {
  start(20s);
  RawClient idle(port);
  RawClient partial(port);
  partial.send("GET /callback?state=");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wait.is_finished());
  cancel.raise();
  const auto r = result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), oauth::kOAuthCancelled);
  for (RawClient* c : {&idle, &partial}) {
    bool closed = false;
    EXPECT_EQ(c->read(5000ms, &closed), "");
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(port_closes(port));
}

TEST_F(CallbackServerTest, AHeadNotCompleteWithinTheLimitIsDroppedWithoutAnAnswer) {
  start(20s, {.head_read = 200ms, .page_write = 5s});
  RawClient slow(port);
  slow.send("GET " + callback("&code=abc") + " HTTP/1.1\r\nHost: " + authority + "\r\n");  // no blank line
  bool closed = false;
  EXPECT_EQ(slow.read(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(wait.is_finished());
  EXPECT_EQ(send(get(callback("&code=abc"))).status, 200);
  EXPECT_TRUE(result());
}

TEST_F(CallbackServerTest, ListensOn127001Only) {
  start();
  EXPECT_THROW(RawClient(port, 0, "127.0.0.2"), std::runtime_error);
  cancel.raise();
  EXPECT_FALSE(result());
}

// Silent connections take every place; the callback on a new one still gets through, because the
// connection that has waited longest for a request gives way once 32 are open.
TEST_F(CallbackServerTest, IdleConnectionsGiveWayToTheCallback) {
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 32; ++i)
    idle.push_back(std::make_unique<RawClient>(port));
  bool closed = true;
  EXPECT_EQ(idle.front()->read(200ms, &closed), "");
  EXPECT_FALSE(closed);  // 32 fit
  for (int i = 0; i < 8; ++i)
    idle.push_back(std::make_unique<RawClient>(port));
  for (int i : {0, 7}) {
    EXPECT_EQ(idle[i]->read(5000ms, &closed), "");
    EXPECT_TRUE(closed) << i;  // the oldest went first
  }
  const Reply reply = send(get(callback("&code=abc")));
  EXPECT_EQ(reply.status, 200);
  const auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code.expose(), "abc");
}

// A browser faster than the session: its callback comes before the wait starts and is held until then.
// Meanwhile 40 silent connections arrive; the held one is being answered and is never the one closed.
TEST_F(CallbackServerTest, ACallbackBeforeTheWaitIsHeldAndNeverGivesWay) {
  bind();
  RawClient browser(port);
  browser.send(get(callback("&code=early")));
  std::this_thread::sleep_for(100ms);  // its request has been read: it waits for the wait, not for a head
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i)
    idle.push_back(std::make_unique<RawClient>(port));
  start_wait();
  bool closed = false;
  const Reply reply = parse_reply(browser.read(5000ms, &closed));
  EXPECT_EQ(reply.status, 200);
  const auto r = result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code.expose(), "early");
}

// When the limit or a cancellation ends the wait just as the callback is answered, either the page
// says "Signed in" and the wait returns the code, or the browser gets a 404 and the wait the time-out
// or the cancellation: never a page that claims what the desktop did not do.
TEST_F(CallbackServerTest, TheBrowserAndTheWaitAgreeWhenTheyMeet) {
  int codes = 0, ends = 0;
  for (int round = 0; round < 30; ++round) {
    cancel = oauth::CancelSignal();
    const bool by_cancel = round % 2 == 1;
    bind();
    RawClient browser(port);
    browser.send(get(callback("&code=race")));
    if (by_cancel)
      cancel.raise();
    start_wait(by_cancel ? 20s : 0ms);
    bool closed = false;
    const Reply reply = parse_reply(browser.read(5000ms, &closed));
    const auto r = result();
    if (r) {
      ++codes;
      EXPECT_EQ(reply.status, 200) << round;
      EXPECT_EQ(r->code.expose(), "race");
    } else {
      ++ends;
      EXPECT_EQ(r.error(), by_cancel ? oauth::kOAuthCancelled : oauth::kOAuthTimeout) << round;
      EXPECT_NE(reply.status, 200) << round;
    }
  }
  EXPECT_EQ(codes + ends, 30);
}

}  // namespace
