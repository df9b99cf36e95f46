// The sign-in browser and the app-store facility: which addresses reach the default browser, how
// they are handed to it, the script the application's own pages get, and the bookmark command.

#include "account/sign_in_browser.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <thread>

#include "account/account_commands.hpp"
#include "account/app_store.hpp"
#include "account_fixture.hpp"
#include "base/child_start.hpp"
#include "config/context.hpp"
#include "plugins/opener.hpp"
#include "support/ipc_app.hpp"
#include "support/node.hpp"

extern char** environ;

namespace {

using namespace accttest;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;

TEST(SignInUrl, OnlyTheAuthorisationPageOfTheAccountOriginIsAccepted) {
  const std::string origin = "https://account.test";
  struct Case {
    std::string_view url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://account.test/auth/authorize", true},
      {"https://account.test/auth/authorize?client=desktop&state=a%20b", true},
      {"https://account.test/auth/authorize?", true},
      {"https://ACCOUNT.test/auth/authorize", true},
      {"https://account.test:443/auth/authorize", true},  // the default port counts as none
      {"https://account.test/auth/./authorize", true},    // the same path as every browser reads it
      {"https://account.test/auth/authorize/", false},
      {"https://account.test/auth/authorize/more", false},
      {"https://account.test/auth/authorize#top", false},
      {"https://account.test/auth/authorize#", false},
      {"https://account.test/auth/%61uthorize", false},
      {"https://account.test/auth", false},
      {"https://account.test/", false},
      {"https://other.test/auth/authorize", false},
      {"https://account.test.evil.test/auth/authorize", false},
      {"http://account.test/auth/authorize", false},
      {"https://account.test:8443/auth/authorize", false},
      {"https://user@account.test/auth/authorize", false},
      {"https://:secret@account.test/auth/authorize", false},
      {"https://user:secret@account.test/auth/authorize", false},
      {"https://other.test\\@account.test/auth/authorize", false},
      {"/auth/authorize", false},
      {"account.test/auth/authorize", false},
      {"", false},
      {"javascript:alert(1)//account.test/auth/authorize", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sign_in_browser::is_sign_in_url(c.url, origin), c.accepted) << c.url;

  // An explicit port in the origin must be matched exactly.
  EXPECT_TRUE(sign_in_browser::is_sign_in_url("https://account.test:8443/auth/authorize",
                                              "https://account.test:8443"));
  EXPECT_FALSE(
      sign_in_browser::is_sign_in_url("https://account.test/auth/authorize", "https://account.test:8443"));
  EXPECT_FALSE(sign_in_browser::is_sign_in_url("https://account.test/auth/authorize", "not an origin"));
}

TEST(SignInUrl, TheProgramsOwnCheckUsesTheAccountServiceOrigin) {
  const std::string origin = "https://" + config::build_settings().web_host;
  EXPECT_TRUE(sign_in_browser::is_sign_in_url(origin + "/auth/authorize?x=1"));
  EXPECT_FALSE(sign_in_browser::is_sign_in_url("https://account.test/auth/authorize"));
}

// The opener program of these tests writes the arguments it was started with to a file.
class SignInBrowser : public AccountTest {
 protected:
  SignInBrowser() {
    spit(recorder_,
         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + opened_.string() + "'\n");
    fs::permissions(recorder_, fs::perms::owner_all);
  }

  std::unique_ptr<ipctest::TestApp> make_app(fs::path opener) {
    ipc::CommandTable table;
    desktop_account::install_account_commands(table);
    testrig::Options options;
    options.root = dir_.path;
    plugins::opener::Options o;
    o.opener = std::move(opener);
    options.plugins.push_back(std::make_shared<plugins::opener::Plugin>(std::move(o)));
    return std::make_unique<ipctest::TestApp>(std::move(table), std::move(options));
  }

  // What the opener program was given, once it wrote something (or after 5 s).
  std::string opened(std::chrono::milliseconds wait = 5s) const {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::string text = slurp(opened_);
    while (text.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
      text = slurp(opened_);
    }
    return text;
  }

  const fs::path recorder_ = dir_.path / "bin" / "opener";
  const fs::path opened_ = dir_.path / "opened.txt";
  const std::string origin_ = "https://" + config::build_settings().web_host;
};

TEST_F(SignInBrowser, AnAcceptedAddressGoesToTheOpenerAsOneArgument) {
  auto app = make_app(recorder_);
  // Shell metacharacters in the query reach the opener as text, in the one argument.
  const std::string url = origin_ + "/auth/authorize?state=a;b&next=$(id)";
  EXPECT_EQ(app->call("open_sign_in_browser", {{"url", url}}), ok(nullptr));
  const std::string seen = opened();
  auto parsed = net::Url::parse(url);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(seen, parsed->href() + "\n");
}

TEST_F(SignInBrowser, ARefusedAddressNeverReachesTheOpener) {
  auto app = make_app(recorder_);
  for (const std::string& url :
       {origin_ + "/auth/authorize/", origin_ + "/auth/authorize#f",
        std::string("https://evil.test/auth/authorize"), origin_ + ":8443/auth/authorize"})
    EXPECT_EQ(app->call("open_sign_in_browser", {{"url", url}}), err("Invalid sign-in URL")) << url;
  EXPECT_EQ(opened(200ms), "");
  EXPECT_FALSE(app->call("open_sign_in_browser", {{"url", 7}}).ok) << "a non-text address is the layer's";
}

TEST_F(SignInBrowser, AnOpenerThatCannotStartIsNamedInTheAnswer) {
  auto app = make_app(dir_.path / "bin" / "missing-opener");
  auto answer = app->call("open_sign_in_browser", {{"url", origin_ + "/auth/authorize"}});
  ASSERT_FALSE(answer.ok);
  const std::string text(answer.value.as_string());
  EXPECT_TRUE(text.starts_with("Could not open the sign-in browser: ")) << text;
  EXPECT_NE(text.find("missing-opener"), std::string::npos) << text;
}

TEST_F(SignInBrowser, RememberingFileBookmarksIsRefusedWhateverThePaths) {
  auto app = make_app(recorder_);
  const auto refused = err("File bookmarks are only enabled in the App Store build");
  EXPECT_EQ(app->call("app_store_remember", {{"paths", json::array{}}}), refused);
  EXPECT_EQ(app->call("app_store_remember", {{"paths", json::array{"/home/a/file.txt", ""}}}), refused);
  EXPECT_FALSE(app->call("app_store_remember", {{"paths", "one"}}).ok);
}

TEST(AppStore, TheScriptNamesTheApplicationsOwnOriginsAndTheFlag) {
  const auto origins = app_store::app_origins();
  ASSERT_FALSE(origins.empty());
  for (const auto& o : origins)
    EXPECT_TRUE(framework::is_app_origin(o)) << o;
  const std::string script = app_store::init_script();
  EXPECT_EQ(script.find("__APP_ORIGINS__"), std::string::npos);
  EXPECT_EQ(script.find("__APP_STORE__"), std::string::npos);
  EXPECT_NE(script.find(R"(["app://localhost","http://app.localhost"])"), std::string::npos) << script;
  EXPECT_NE(script.find(".appStore = false;"), std::string::npos) << script;
}

TEST(AppStore, TheFacilityIsNamedAndItsScriptReachesOnlyTheApplicationsPages) {
  testrig::Options options;
  options.plugins.push_back(app_store::init());
  testrig::App app(std::move(options));
  EXPECT_EQ(app.handle.plugins().front()->name(), "app-store");
  ASSERT_TRUE(app.handle.create_window("main", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(app.handle.create_window("remote", framework::WebviewUrl::external("https://example.test/")));
  auto scripts = [&](std::string_view label) {
    auto snap = app.handle.get_webview(label)->snapshot();
    EXPECT_TRUE(snap);
    return snap ? snap->options.initialization_scripts : std::vector<std::string>{};
  };
  EXPECT_EQ(scripts("main"), std::vector<std::string>{app_store::init_script()});
  EXPECT_TRUE(scripts("remote").empty());
}

// The script itself, run by a JavaScript engine where the machine has one, against stand-in globals.
TEST(AppStore, TheScriptSetsTheFlagOnlyInTopLevelPagesOfTheApplicationsOrigins) {
  LYCEO_REQUIRE_NODE(node_program);
  const fs::path node = node_program;
  fwtest::TempDir dir;
  spit(dir.path / "script.js", app_store::init_script());
  spit(dir.path / "harness.js", R"JS(
const script = require('fs').readFileSync(process.argv[2], 'utf8');
function run(protocol, host, frame, existing) {
  const window = { location: { protocol, host } };
  window.self = window;
  if (frame === 'inner') window.top = {};
  else if (frame === 'foreign') Object.defineProperty(window, 'top', { get() { throw new Error('cross-origin'); } });
  else window.top = window;
  if (existing !== undefined) window.__ZUDUVODAZAD__ = existing;
  new Function('window', script)(window);
  return window.__ZUDUVODAZAD__ === undefined ? 'absent' : window.__ZUDUVODAZAD__;
}
console.log(JSON.stringify([
  run('app:', 'localhost', 'top'),
  run('http:', 'app.localhost', 'top'),
  run('https:', 'app.localhost', 'top'),
  run('http:', 'app.localhost:8080', 'top'),
  run('https:', 'example.test', 'top'),
  run('http:', 'app.localhost', 'inner'),
  run('http:', 'app.localhost', 'foreign'),
  run('app:', 'localhost', 'top', { version: 3 }),
]));
)JS");
  const fs::path out = dir.path / "out.json";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto pid = base::start_program(
      {.program = node.string(),
       .argv = {node.string(), (dir.path / "harness.js").string(), (dir.path / "script.js").string()},
       .environment = base::child_environment(environ),
       .stdin_fd = -1,
       .stdout_fd = fd,
       .stderr_fd = STDERR_FILENO});
  ::close(fd);
  ASSERT_TRUE(pid);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(json::parse(slurp(out)), json::parse(R"([{"appStore":false},{"appStore":false},"absent","absent",
      "absent","absent","absent",{"version":3,"appStore":false}])"));
}

}  // namespace
