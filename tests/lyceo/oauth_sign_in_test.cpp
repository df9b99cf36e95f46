// Signing in through the system browser, through the session commands as the sign-in page calls
// them, against the stand-in account service over TLS. The test plays the browser: it takes the
// start page the program handed to the desktop's browser, asks the stand-in for it and follows its
// redirect to the program's loopback callback, or sends a callback of its own making.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account_paths.hpp"
#include "account_rig.hpp"
#include "account_service_process.hpp"
#include "fixtures/net/raw_client.hpp"
#include "framework/backend.hpp"
#include "lyceo/session.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "net/http_client.hpp"
#include "plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace lyceotest;

namespace json = boost::json;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

// The desktop's browser as the program sees it: every address it is handed is kept. A test can hold
// it (a browser that is slow to start) or make it fail.
class DesktopBrowser : public framework::Backend {
 public:
  std::optional<std::expected<void, std::string>> open_url(std::string_view url) override {
    std::unique_lock lock(m_);
    urls_.emplace_back(url);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    returned_ = true;
    cv_.notify_all();
    if (fail_)
      return std::expected<void, std::string>(std::unexpect, "Could not open the sign-in browser: none");
    return std::expected<void, std::string>{};
  }

  // The next address handed over, once it is (or nothing after `wait`).
  std::optional<std::string> next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, wait, [&] { return urls_.size() > taken_; }))
      return std::nullopt;
    return urls_[taken_++];
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return urls_.size();
  }
  void hold() {
    std::lock_guard lock(m_);
    held_ = true;
    returned_ = false;
  }
  void release() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until the held opener has returned to the program.
  bool returned(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, wait, [&] { return returned_; });
  }
  void fail(bool yes) {
    std::lock_guard lock(m_);
    fail_ = yes;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::size_t taken_ = 0;
  bool held_ = false;
  bool returned_ = true;
  bool fail_ = false;
};

// A start page address taken apart: the address before the query and the query pairs in order.
struct StartPage {
  std::string url;
  std::string before_query;
  std::vector<std::pair<std::string, std::string>> query;

  explicit StartPage(std::string text) : url(std::move(text)) {
    const auto mark = url.find('?');
    before_query = url.substr(0, mark);
    std::string_view rest =
        mark == std::string::npos ? std::string_view() : std::string_view(url).substr(mark + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const auto eq = pair.find('=');
      query.emplace_back(std::string(pair.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    }
  }
  std::string value(std::string_view key) const {
    for (const auto& [k, v] : query)
      if (k == key)
        return v;
    return {};
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& pair : query)
      out.push_back(pair.first);
    return out;
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(value("port"))); }
};

// What the loopback callback answered the browser.
struct Page {
  int status = 0;
  std::string text;
};

Page loopback(std::uint16_t port, std::string_view target, std::string_view method = "GET",
              std::optional<std::string> host = std::nullopt) {
  test_net::RawClient client(port);
  const std::string authority = host ? *host : "127.0.0.1:" + std::to_string(port);
  client.send(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + authority +
              "\r\nConnection: close\r\n\r\n");
  Page page;
  page.text = client.read(3s);
  if (page.text.starts_with("HTTP/1.1 "))
    page.status = std::stoi(page.text.substr(9, 3));
  return page;
}

bool listening(std::uint16_t port) {
  try {
    test_net::RawClient client(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The listener closes on the server's own thread right after the wait: within moments, not at once.
bool closed(std::uint16_t port) {
  return fwtest::eventually([&] { return !listening(port); }, 2s);
}

class OAuthSignIn : public accounttest::SessionCommands {
 protected:
  OAuthSignIn() { backend_ = browser_; }
  void TearDown() override {
    browser_->release();
    SessionCommands::TearDown();
  }

  void install(std::chrono::milliseconds callback_limit = 20s) {
    SessionCommands::install(
        [&](lyceo::session::SessionOptions& o) { o.oauth_callback_limit = callback_limit; });
  }

  static json::object input(std::string_view provider, json::value invite = nullptr, bool remember = false) {
    return json::object{{"input", {{"provider", provider}, {"remember", remember}, {"invite", invite}}}};
  }
  ipctest::Pending start(std::string_view provider = "google", json::value invite = nullptr,
                         std::string_view webview = kSignIn) {
    return app_->invoke("lyceo_sign_in_oauth", input(provider, std::move(invite)), webview);
  }
  ipctest::Answer cancel(std::string_view webview = kSignIn) {
    return app_->call("lyceo_cancel_oauth", json::object{}, webview);
  }
  bool slot_empty() { return !lyceo::session::lock_oauth(*lyceo::session::globals())->has_value(); }

  // The browser at the stand-in's start page: where it sends the browser next ("" when it does not).
  std::string redirect_of(const StartPage& page) {
    net::ClientOptions o;
    o.proxy = net::ProxySetting::none();
    o.ca_file = service_->ca_file().string();
    o.resolve = {service_->resolve_entry()};
    o.timeout = 5s;
    auto client = net::Client::build(std::move(o)).value();
    auto location = runtime::block_on(browser_rt_, [&]() -> runtime::Task<std::string> {
      net::Request request{.method = "GET", .url = page.url};
      auto reply = co_await client.send(request);
      if (!reply || reply->status() != 302)
        co_return std::string();
      co_return std::string(reply->headers().get("Location").value_or(""));
    }());
    return location ? *location : std::string();
  }
  // The browser follows the start page to the loopback callback.
  Page follow(const StartPage& page) {
    const std::string location = redirect_of(page);
    const std::string prefix = "http://127.0.0.1:" + std::to_string(page.port());
    EXPECT_TRUE(location.starts_with(prefix + "/callback?")) << location;
    if (!location.starts_with(prefix))
      return {};
    return loopback(page.port(), location.substr(prefix.size()));
  }
  // The start page the program handed to the browser.
  std::optional<StartPage> opened() {
    auto url = browser_->next();
    if (!url)
      return std::nullopt;
    return StartPage(std::move(*url));
  }

  // Runs one sign-in whose callback is `target` (with this attempt's state in place of "{state}"),
  // checks the browser's page, and answers the command's result.
  ipctest::Answer with_callback(const std::string& target, int page_status = 200) {
    auto pending = start();
    auto page = opened();
    EXPECT_TRUE(page);
    if (!page)
      return pending.get();
    std::string filled = target;
    if (auto at = filled.find("{state}"); at != std::string::npos)
      filled.replace(at, 7, page->value("state"));
    EXPECT_EQ(loopback(page->port(), filled).status, page_status) << filled;
    auto answer = pending.get();
    EXPECT_TRUE(closed(page->port())) << "the loopback port stays open";
    return answer;
  }

  std::shared_ptr<DesktopBrowser> browser_ = std::make_shared<DesktopBrowser>();
  runtime::Runtime browser_rt_{runtime::Options{.workers = 1, .blocking_threads = 1}};
};

// The whole sign-in: the start page names the provider, the loopback port, the state and the PKCE
// challenge (and nothing else); the stand-in sends the browser back with a code, which is traded with
// the verifier for a session; the student is signed in, the port closed and the slot empty.
TEST_F(OAuthSignIn, SignsInThroughTheBrowserWithPkce) {
  install();
  auto pending = start("google");
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->before_query, service_->origin() + "/desktop/oauth/start");
  EXPECT_EQ(page->keys(), (std::vector<std::string>{"provider", "port", "state", "code_challenge"}));
  EXPECT_EQ(page->value("provider"), "google");
  EXPECT_EQ(page->value("state").size(), 43u);
  EXPECT_EQ(page->value("code_challenge").size(), 43u);
  EXPECT_TRUE(listening(page->port())) << "the port named is the listener's";
  EXPECT_EQ(status().at("phase"), "signingIn");
  EXPECT_FALSE(slot_empty());

  const Page shown = follow(*page);
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.text.find("Signed in"), std::string::npos);
  EXPECT_EQ(pending.get(10s), ok(nullptr));

  const json::object s = status();
  EXPECT_EQ(s.at("phase"), "signedIn");
  EXPECT_EQ(s.at("username"), "alice_01") << "the credential's own user name";
  EXPECT_TRUE(s.at("notice").is_null());
  const auto exchanges = sent(kExchangePath);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].method, "POST");
  EXPECT_FALSE(exchanges[0].header("authorization")) << "the exchange carries no bearer";
  EXPECT_EQ(exchanges[0].header("content-type"), "application/json");
  const json::object body = json::parse(exchanges[0].body).as_object();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_TRUE(exchanges[0].body.starts_with(R"({"code":")")) << exchanges[0].body;
  const std::string verifier(body.at("codeVerifier").as_string());
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_NE(verifier, page->value("state"));
  EXPECT_EQ(test_account::pkce_challenge(verifier), page->value("code_challenge"));
  EXPECT_EQ(sent(kCredentialPath).size(), 1u);
  EXPECT_TRUE(closed(page->port()));
  EXPECT_TRUE(slot_empty());
  EXPECT_EQ(phases_since(0, "signedIn").rfind("signingIn ", 0), 0u);
  // Signed in, another sign-in is refused and the browser is not asked again.
  EXPECT_EQ(start("github").get(), err("LYCEO_BUSY"));
  EXPECT_EQ(browser_->count(), 1u);
}

// The invitation typed on the sign-in page: blank is none; a valid one is normalised and ends the
// start page's query; a refused one answers LYCEO_INVITE_INVALID before the session moves at all.
TEST_F(OAuthSignIn, InvitationCodesAreNormalisedOrRefusedBeforeAnythingMoves) {
  install();
  struct Accepted {
    json::value typed;
    std::optional<std::string> sent;
  };
  for (const Accepted& c : std::initializer_list<Accepted>{
           {nullptr, std::nullopt},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {" abcd-efgh ", "ABCDEFGH"},
           {"xy23zk", "XY23ZK"},
       }) {
    SCOPED_TRACE(json::serialize(c.typed));
    auto pending = start("github", c.typed);
    auto page = opened();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->value("provider"), "github");
    EXPECT_EQ(page->keys().back(), c.sent ? "invite" : "code_challenge");
    if (c.sent) {
      EXPECT_EQ(page->value("invite"), *c.sent);
    }
    EXPECT_EQ(cancel(), ok(nullptr));
    EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_CANCELLED"));
  }
  const std::size_t opened_before = browser_->count();
  std::this_thread::sleep_for(50ms);  // the last announcement has arrived by now
  const std::size_t announced_before = announced().size();
  for (std::string_view typed : {"ABCD1FGH", "ABC0EFGH", "ABCOEFGH", "ABCIEFGH", "ABCDEFG", "AB-CD-EFGH"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(start("google", json::value(typed)).get(), err("LYCEO_INVITE_INVALID"));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(announced().size(), announced_before) << "a refused invitation announces nothing";
  EXPECT_EQ(browser_->count(), opened_before);
  EXPECT_EQ(status().at("phase"), "signedOut");
}

// Callbacks that carry an outcome other than a usable code end the sign-in with their code: the
// browser gets its page, nothing is exchanged, the session returns to signedOut without a notice.
TEST_F(OAuthSignIn, CallbacksWithoutAUsableCodeEndTheSignIn) {
  install();
  const std::string long_code(513, 'c');
  struct Case {
    std::string target, code;
  };
  for (const Case& c : std::vector<Case>{
           {"/callback?state={state}&error=not_authorised", "LYCEO_OAUTH_NOT_AUTHORISED"},
           {"/callback?state={state}&error=access_denied", "LYCEO_OAUTH_FAILED"},
           {"/callback?state={state}&code=" + long_code, "LYCEO_OAUTH_FAILED"},
           {"/callback?state={state}&code=a+b", "LYCEO_OAUTH_FAILED"},
           {"/callback?state={state}&code=abc&error=x", "LYCEO_OAUTH_FAILED"},
           {"/callback?state={state}", "LYCEO_OAUTH_FAILED"},
       }) {
    SCOPED_TRACE(c.target.substr(0, 60));
    const std::size_t before = announced().size();
    EXPECT_EQ(with_callback(c.target), err(c.code));
    const json::object s = status();
    EXPECT_EQ(s.at("phase"), "signedOut");
    EXPECT_TRUE(s.at("notice").is_null());
    EXPECT_EQ(phases_since(before, "signedOut"), "signingIn signedOut ");
    EXPECT_TRUE(slot_empty());
  }
  EXPECT_TRUE(sent(kExchangePath).empty());
}

// Requests that are not this attempt's callback are answered 404 and the wait goes on; the real
// callback afterwards still signs the student in.
TEST_F(OAuthSignIn, StrayRequestsDoNotEndTheWait) {
  install();
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  const std::uint16_t port = page->port();
  const std::string good = "/callback?state=" + page->value("state") + "&code=abc";
  EXPECT_EQ(loopback(port, "/callback?state=" + std::string(43, 'A') + "&code=abc").status, 404);
  EXPECT_EQ(loopback(port, "/other?state=" + page->value("state") + "&code=abc").status, 404);
  EXPECT_EQ(loopback(port, good, "POST").status, 404);
  EXPECT_EQ(loopback(port, good, "GET", "localhost:" + std::to_string(port)).status, 404);
  EXPECT_EQ(loopback(port, good, "GET", "127.0.0.1").status, 404);
  EXPECT_FALSE(pending.ready());
  EXPECT_EQ(status().at("phase"), "signingIn");
  EXPECT_EQ(follow(*page).status, 200);
  EXPECT_EQ(pending.get(10s), ok(nullptr));
  EXPECT_EQ(status().at("phase"), "signedIn");
}

// Of two callbacks the first decides: the second gets no page and changes nothing.
TEST_F(OAuthSignIn, ASecondCallbackChangesNothing) {
  install();
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  test_net::RawClient second(page->port());  // connected before the first callback arrives
  const std::string authority = "127.0.0.1:" + std::to_string(page->port());
  EXPECT_EQ(loopback(page->port(), "/callback?state=" + page->value("state") + "&error=access_denied").status,
            200);
  second.send("GET /callback?state=" + page->value("state") + "&code=abc HTTP/1.1\r\nHost: " + authority +
              "\r\n\r\n");
  const std::string answer = second.read(3s);
  EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_FAILED"));
  EXPECT_TRUE(sent(kExchangePath).empty());
}

// The exchange's answers: only 200 with a usable token goes on; every other answer is the account
// service's mapping for the exchange, and the session returns to signedOut.
TEST_F(OAuthSignIn, ExchangeFailuresAnswerTheirCode) {
  install();
  for (auto [scenario, code] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {R"({"/api/auth/lyceo/desktop/exchange":{"setAuthToken":"absent"}})", "LYCEO_INVALID_RESPONSE"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"setAuthToken":"space"}})", "LYCEO_INVALID_RESPONSE"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"status":204}})", "LYCEO_INVALID_RESPONSE"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"status":400,"code":"EMAIL_CODE_INVALID"}})",
            "LYCEO_OAUTH_FAILED"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"status":401}})", "LYCEO_SIGNED_OUT"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"status":403,"code":"NOT_AUTHORISED"}})",
            "LYCEO_OAUTH_NOT_AUTHORISED"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"status":429}})", "LYCEO_RATE_LIMITED"},
           {R"({"/api/auth/lyceo/desktop/exchange":{"reset":true}})", "LYCEO_NETWORK"},
       }) {
    SCOPED_TRACE(std::string(scenario));
    service_->set_scenario(scenario);
    const std::size_t before = announced().size();
    auto pending = start();
    auto page = opened();
    ASSERT_TRUE(page);
    EXPECT_EQ(follow(*page).status, 200);
    EXPECT_EQ(pending.get(10s), err(code));
    const json::object s = status();
    EXPECT_EQ(s.at("phase"), "signedOut");
    EXPECT_TRUE(s.at("notice").is_null());
    EXPECT_FALSE(s.at("remembered").as_bool());
    EXPECT_EQ(phases_since(before, "signedOut"), "signingIn signedOut ");
  }
  // No usable token: no credential was ever asked for.
  EXPECT_TRUE(sent(kCredentialPath).empty());
}

// The completion is every sign-in's: terms not yet accepted park the sign-in (and the command
// succeeds); a refused credential ends the new token in the background.
TEST_F(OAuthSignIn, TheCompletionParksAtTermsOrEndsTheToken) {
  install();
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/credential":{"status":403,"code":"TOS_REQUIRED"}})");
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(follow(*page).status, 200);
  EXPECT_EQ(pending.get(10s), ok(nullptr));
  json::object s = status();
  EXPECT_EQ(s.at("phase"), "termsRequired");
  EXPECT_EQ(s.at("termsVersion"), "2026-09");
  EXPECT_TRUE(s.at("username").is_null()) << "a provider sign-in has no user name of its own";
  EXPECT_EQ(app_->call("lyceo_decline_terms", json::object{}, kSignIn), ok(nullptr));

  service_->set_scenario(R"({"/api/auth/lyceo/desktop/credential":{"status":403,"code":"BANNED_USER"}})");
  pending = start("github");
  page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(follow(*page).status, 200);
  EXPECT_EQ(pending.get(10s), err("LYCEO_ACCOUNT_DISABLED"));
  EXPECT_EQ(status().at("phase"), "signedOut");
  const std::string token = sent(kCredentialPath).back().header("authorization")->substr(7);
  EXPECT_TRUE(fwtest::eventually(
      [&] {
        for (const auto& r : sent(kSignOutPath))
          if (r.header("authorization") == "Bearer " + token)
            return true;
        return false;
      },
      3s));
}

// Cancelling: during the wait, and while the browser is still being opened (kept, so the wait ends as
// soon as it starts); after the wait has ended it changes nothing; with nothing waiting it succeeds
// and does nothing; only the sign-in window may cancel.
TEST_F(OAuthSignIn, CancellingBeforeAndDuringTheWait) {
  install();
  EXPECT_EQ(cancel(), ok(nullptr)) << "nothing to cancel";
  EXPECT_EQ(status().at("phase"), "signedOut");

  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(cancel("main"), err("LYCEO_UNAVAILABLE"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pending.ready());
  EXPECT_EQ(cancel(), ok(nullptr));
  EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_CANCELLED"));
  EXPECT_EQ(status().at("phase"), "signedOut");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(closed(page->port()));

  // While the browser is still opening.
  browser_->hold();
  const auto began = std::chrono::steady_clock::now();
  pending = start();
  page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(cancel(), ok(nullptr));
  browser_->release();
  EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_CANCELLED"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "ended by the cancellation, not the limit";
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(closed(page->port()));

  // After the wait, during the exchange: too late to cancel.
  service_->set_scenario(R"({"/api/auth/lyceo/desktop/exchange":{"delayMs":400}})");
  pending = start();
  page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(follow(*page).status, 200);
  ASSERT_TRUE(fwtest::eventually([&] { return !sent(kExchangePath).empty(); }, 3s));
  EXPECT_EQ(cancel(), ok(nullptr));
  EXPECT_EQ(pending.get(10s), ok(nullptr));
  EXPECT_EQ(status().at("phase"), "signedIn");
}

// No callback within the limit ends the sign-in; the time the browser took to open does not count.
TEST_F(OAuthSignIn, TheLimitRunsFromTheOpenedBrowser) {
  install(1000ms);
  const auto began = std::chrono::steady_clock::now();
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_TIMEOUT"));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1000ms);
  EXPECT_EQ(status().at("phase"), "signedOut");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(closed(page->port()));

  // A browser that takes longer to open than the whole limit: the callback right after still counts.
  browser_->hold();
  pending = start();
  page = opened();
  ASSERT_TRUE(page);
  const std::string location = redirect_of(*page);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(page->port());
  ASSERT_TRUE(location.starts_with(prefix + "/callback?")) << location;
  std::this_thread::sleep_for(1500ms);
  browser_->release();
  ASSERT_TRUE(browser_->returned());
  EXPECT_EQ(loopback(page->port(), location.substr(prefix.size())).status, 200);
  EXPECT_EQ(pending.get(10s), ok(nullptr));
}

// A browser that cannot be opened ends the sign-in at once; the port closes and the slot empties.
TEST_F(OAuthSignIn, ABrowserThatCannotOpenFailsTheSignIn) {
  install();
  browser_->fail(true);
  const std::size_t before = announced().size();
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(pending.get(), err("LYCEO_OAUTH_FAILED"));
  EXPECT_EQ(phases_since(before, "signedOut"), "signingIn signedOut ");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(closed(page->port()));
}

// One session operation at a time: a second sign-in, of either kind, while one waits for its
// callback is busy and leaves the first alone; a session in any phase but signedOut refuses one.
TEST_F(OAuthSignIn, BusyWhileOneWaitsAndOutsideSignedOut) {
  install();
  auto pending = start();
  auto page = opened();
  ASSERT_TRUE(page);
  EXPECT_EQ(start("github").get(), err("LYCEO_BUSY"));
  EXPECT_EQ(
      app_->call("lyceo_sign_in",
                 json::object{{"input", {{"username", "alice_01"}, {"password", "x"}, {"remember", false}}}},
                 kSignIn),
      err("LYCEO_BUSY"));
  EXPECT_EQ(browser_->count(), 1u);
  EXPECT_EQ(follow(*page).status, 200);
  EXPECT_EQ(pending.get(10s), ok(nullptr));

  auto* g = lyceo::session::globals();
  for (auto phase : {lyceo::session::LyceoPhase::Expired, lyceo::session::LyceoPhase::Restoring}) {
    lyceo::session::lock_state(*g)->phase = phase;
    std::this_thread::sleep_for(50ms);
    const std::size_t before = announced().size();
    EXPECT_EQ(start().get(), err("LYCEO_BUSY"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(announced().size(), before);
    EXPECT_EQ(lyceo::session::lock_state(*g)->phase, phase);
  }
  EXPECT_EQ(browser_->count(), 1u);
}

// The window gate and the session manager come first.
TEST_F(OAuthSignIn, GateAndManager) {
  EXPECT_EQ(start().get(), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(cancel(), err("LYCEO_UNAVAILABLE"));
  install();
  EXPECT_EQ(start("google", nullptr, "main").get(), err("LYCEO_UNAVAILABLE"));
  EXPECT_EQ(start("google", "BAD", "main").get(), err("LYCEO_UNAVAILABLE"))
      << "the gate before the invitation";
  EXPECT_EQ(browser_->count(), 0u);
  EXPECT_EQ(status().at("phase"), "signedOut");
}

}  // namespace
