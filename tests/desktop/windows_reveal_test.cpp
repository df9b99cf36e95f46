// Revealing windows, the reopen's main-thread jobs, and additional windows with their command.

#include <boost/json.hpp>

#include "ipc/command_table.hpp"
#include "ipc/dispatcher.hpp"
#include "logging/logging.hpp"
#include "windows_fixture.hpp"

namespace {

using wintest::WindowRequest;
namespace json = boost::json;

class Reveal : public wintest::WindowsTest {
 protected:
  void SetUp() override { start({}, /*register_tasks=*/false); }

  framework::Window open(std::string label, bool visible = true) {
    framework::WindowOptions o;
    o.visible = visible;
    auto w = app.create_window(label, framework::WebviewUrl::app("/" + label + ".html"), o);
    EXPECT_TRUE(w.has_value());
    return *w;
  }
  windows::RevealAnswer reveal() {
    return on_main([&] { return windows::reveal_current_window(app); });
  }
};

TEST_F(Reveal, MainWindowCommandShowsOnlyAHiddenMainWindow) {
  // No main window: nothing happens.
  on_main([&] { windows::reveal_main_window(app); });
  EXPECT_TRUE(app.windows().empty());

  auto main = open("main", /*visible=*/false);
  auto other = open("other");
  ASSERT_TRUE(other.set_focus().has_value());
  on_main([&] { windows::reveal_main_window(app); });
  EXPECT_TRUE(snap("main").visible);
  EXPECT_TRUE(snap("main").focused);

  // Visible already (and a minimised window stays visible): left as it is, not unminimised.
  ASSERT_TRUE(other.set_focus().has_value());
  ASSERT_TRUE(main.minimize().has_value());
  backend->clear_requests();
  on_main([&] { windows::reveal_main_window(app); });
  EXPECT_TRUE(snap("main").minimized);
  EXPECT_EQ(backend->requests_for("main"), std::vector<WindowRequest>{WindowRequest::is_visible});
}

TEST_F(Reveal, MainWindowCommandIgnoresEveryFailure) {
  auto main = open("main", false);
  backend->refuse(WindowRequest::is_visible, "main", "no answer");
  on_main([&] { windows::reveal_main_window(app); });
  EXPECT_FALSE(snap("main").visible);

  backend->allow_all();
  backend->refuse(WindowRequest::show, "main", "cannot show");
  backend->clear_requests();
  on_main([&] { windows::reveal_main_window(app); });
  // The focus is still asked for after the show failed.
  EXPECT_EQ(
      backend->requests_for("main"),
      (std::vector<WindowRequest>{WindowRequest::is_visible, WindowRequest::show, WindowRequest::set_focus}));
}

// Which window the reveal takes, in the order "main", sign-in, "loading"; the others stay untouched.
TEST_F(Reveal, CurrentWindowIsTheFirstThatExistsInSearchOrder) {
  struct Case {
    std::vector<std::string> open;
    std::string revealed;
  };
  const std::vector<Case> cases = {
      {{"loading"}, "loading"},
      {{"loading", "lyceo-sign-in"}, "lyceo-sign-in"},
      {{"loading", "lyceo-sign-in", "main"}, "main"},
      {{"main-1", "loading"}, "loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revealed);
    for (auto& w : app.windows())
      ASSERT_TRUE(w.destroy().has_value());
    for (auto& label : c.open) {
      auto w = open(label, false);
      ASSERT_TRUE(w.minimize().has_value());
    }
    backend->clear_requests();
    auto r = reveal();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r);
    auto s = snap(c.revealed);
    EXPECT_TRUE(s.visible);
    EXPECT_FALSE(s.minimized);
    EXPECT_TRUE(s.focused);
    for (auto& label : c.open)
      if (label != c.revealed) {
        EXPECT_TRUE(backend->requests_for(label).empty()) << label;
        EXPECT_FALSE(snap(label).visible) << label;
      }
  }
}

TEST_F(Reveal, FirstFailedRequestEndsTheRevealWithItsText) {
  struct Case {
    WindowRequest refused;
    std::string text;
    std::vector<WindowRequest> tried;
  };
  const std::vector<Case> cases = {
      {WindowRequest::show, "Could not show Brevaro", {WindowRequest::show}},
      {WindowRequest::unminimize,
       "Could not restore Brevaro",
       {WindowRequest::show, WindowRequest::unminimize}},
      {WindowRequest::set_focus,
       "Could not focus Brevaro",
       {WindowRequest::show, WindowRequest::unminimize, WindowRequest::set_focus}},
  };
  auto main = open("main", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    backend->allow_all();
    ASSERT_TRUE(main.minimize().has_value());
    backend->refuse(c.refused, "main", "platform says no");
    backend->clear_requests();
    auto r = reveal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(backend->requests_for("main"), c.tried);
  }
}

TEST_F(Reveal, WithoutWindowsTheAnswerDependsOnInitialisation) {
  // Initialisation not registered yet: the sign-in window is opened.
  auto r = reveal();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(snap("lyceo-sign-in").url, "http://app.localhost/lyceo-sign-in.html");
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->destroy().has_value());

  // Registered but not done: the same.
  register_init(false);
  r = reveal();
  ASSERT_TRUE(r.has_value() && *r);
  EXPECT_TRUE(app.get_window("lyceo-sign-in").has_value());
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->destroy().has_value());

  // Done: nothing is shown and the answer is false.
  ASSERT_TRUE(InitState::publish(init->publisher, InitStep{init_step::Done{}}).has_value());
  r = reveal();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(app.windows().empty());
}

TEST_F(Reveal, SignInWindowFailureIsPassedThrough) {
  backend->refuse(WindowRequest::create, "lyceo-sign-in", "out of windows");
  auto r = reveal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to create sign-in window: out of windows");
}

TEST_F(Reveal, SignInWindowOpensOnceAndIsBroughtForwardAfterwards) {
  ASSERT_TRUE(on_main([&] { return windows::open_sign_in_window(app); }).has_value());
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->minimize().has_value());
  ASSERT_TRUE(on_main([&] { return windows::open_sign_in_window(app); }).has_value());
  EXPECT_EQ(app.windows().size(), 1u);
  EXPECT_FALSE(snap("lyceo-sign-in").minimized);
  backend->refuse(WindowRequest::show, "lyceo-sign-in", "no");
  auto r = on_main([&] { return windows::open_sign_in_window(app); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Could not show Brevaro");
}

// --- the reopen's restore job ------------------------------------------------------------------

TEST_F(Reveal, RestoreJobOpensWhatIsMissing) {
  register_init(true);
  std::vector<std::string> keys;
  windows::AccountBoundOpen gate = [&](const std::string& key, const auto& op) {
    keys.push_back(key);
    return op();
  };
  // A window exists: it is revealed and the gate is not asked.
  open("loading", false);
  EXPECT_TRUE(on_main([&] { return windows::restore_job(app, std::string("i:1"), gate); }).has_value());
  EXPECT_TRUE(keys.empty());
  ASSERT_TRUE(app.get_window("loading")->destroy().has_value());

  // No account: the sign-in window.
  EXPECT_TRUE(on_main([&] { return windows::restore_job(app, std::nullopt, gate); }).has_value());
  EXPECT_TRUE(app.get_window("lyceo-sign-in").has_value());
  EXPECT_TRUE(keys.empty());
  ASSERT_TRUE(app.get_window("lyceo-sign-in")->destroy().has_value());

  // An account: the main window, through the gates with the key.
  EXPECT_TRUE(on_main([&] { return windows::restore_job(app, std::string("i:2"), gate); }).has_value());
  EXPECT_EQ(keys, std::vector<std::string>{"i:2"});
  EXPECT_FALSE(snap("main").visible) << "a recreated main window waits for its reveal";
  ASSERT_TRUE(app.get_window("main")->destroy().has_value());

  // The gates' refusal is the answer, and nothing is created.
  windows::AccountBoundOpen refusing = [](const std::string&,
                                          const auto&) -> std::expected<void, std::string> {
    return std::unexpected("Brevaro is finishing a shutdown operation");
  };
  auto r = on_main([&] { return windows::restore_job(app, std::string("i:2"), refusing); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Brevaro is finishing a shutdown operation");
  EXPECT_TRUE(app.windows().empty());
}

// --- additional windows -------------------------------------------------------------------------

TEST(AppUrl, FolderBecomesAFormEncodedQuery) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/#noauto"},
      {"", "/#noauto"},
      {"   ", "/#noauto"},
      {"\t\n", "/#noauto"},
      {"C:\\Work\\My Paper", "/?openDir=C%3A%5CWork%5CMy+Paper#noauto"},
      {" x", "/?openDir=+x#noauto"},
      {"a&b=c#d?e/f", "/?openDir=a%26b%3Dc%23d%3Fe%2Ff#noauto"},
      {"*-._~+", "/?openDir=*-._%7E%2B#noauto"},
      {"Thèse 日本", "/?openDir=Th%C3%A8se+%E6%97%A5%E6%9C%AC#noauto"},
  };
  for (const auto& [folder, url] : cases)
    EXPECT_EQ(windows::app_url(folder), url) << (folder ? *folder : "<none>");
}

class NewWindow : public wintest::WindowsTest {
 protected:
  void SetUp() override {
    ipc::CommandTable table;
    windows::install_window_commands(table);
    dispatcher = std::make_shared<const ipc::Dispatcher>(
        std::make_shared<const ipc::CommandTable>(std::move(table)), rt);
    framework::AppBuilder builder;
    builder.invoke_handler(ipc::forwarding_handler(dispatcher));
    start({}, false, std::move(builder));
    // The page that asks: an application window of its own.
    ASSERT_TRUE(app.create_window("caller", framework::WebviewUrl::app("/")).has_value());
  }

  // The command as the page calls it: {ok, value}.
  std::pair<bool, json::value> call(std::string_view cmd, json::value args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, json::value>>>();
    auto future = promise->get_future();
    app.invoke(framework::InvokeMessage{std::string(cmd), std::move(args), "caller", "caller",
                                        "http://app.localhost/"},
               framework::InvokeResolver([promise](bool ok, json::value v) {
                 promise->set_value({ok, std::move(v)});
               }));
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      return {false, "<no answer>"};
    return future.get();
  }

  std::shared_ptr<const ipc::Dispatcher> dispatcher;
};

TEST_F(NewWindow, WindowsAreNumberedInOrderAndOpenTheirFolder) {
  const std::uint32_t n = windows::peek_window_counter();
  EXPECT_EQ(call("new_window", json::object{}), std::make_pair(true, json::value(nullptr)));
  EXPECT_EQ(call("new_window", json::object{{"dir", nullptr}}).first, true);
  EXPECT_EQ(call("new_window", json::object{{"dir", "C:\\Work\\My Paper"}}).first, true);
  EXPECT_EQ(snap("main-" + std::to_string(n)).url, "http://app.localhost/#noauto");
  EXPECT_EQ(snap("main-" + std::to_string(n + 1)).url, "http://app.localhost/#noauto");
  EXPECT_EQ(snap("main-" + std::to_string(n + 2)).url,
            "http://app.localhost/?openDir=C%3A%5CWork%5CMy+Paper#noauto");
  EXPECT_TRUE(snap("main-" + std::to_string(n)).visible);
  EXPECT_TRUE(backend->dialogs().empty());
}

TEST_F(NewWindow, ArgumentOfTheWrongTypeIsRefusedBeforeAnyWindowIsMade) {
  const std::uint32_t n = windows::peek_window_counter();
  auto r = call("new_window", json::object{{"dir", 5}});
  EXPECT_FALSE(r.first);
  ASSERT_TRUE(r.second.is_string());
  EXPECT_NE(std::string(r.second.as_string()).find("dir"), std::string::npos) << r.second;
  EXPECT_EQ(windows::peek_window_counter(), n);
}

TEST_F(NewWindow, FailedCreationIsLoggedShownAndAnsweredAndItsNumberIsNotReused) {
  logging::ScopedCapture logs;
  const std::uint32_t n = windows::peek_window_counter();
  backend->refuse(WindowRequest::create, "main-" + std::to_string(n + 1), "no more windows");
  EXPECT_TRUE(call("new_window", json::object{}).first);
  auto r = call("new_window", json::object{});
  EXPECT_EQ(r, std::make_pair(false, json::value("Failed to create window: no more windows")));
  EXPECT_TRUE(call("new_window", json::object{}).first);
  EXPECT_TRUE(app.get_window("main-" + std::to_string(n)).has_value());
  EXPECT_FALSE(app.get_window("main-" + std::to_string(n + 1)).has_value());
  EXPECT_TRUE(app.get_window("main-" + std::to_string(n + 2)).has_value());
  EXPECT_TRUE(app.get_window("caller").has_value()) << "existing windows are not touched";

  ASSERT_TRUE(fwtest::eventually([&] { return backend->dialogs().size() == 1; }));
  auto d = backend->dialogs().front();
  EXPECT_EQ(d.kind, "message");
  EXPECT_EQ(d.title, "Could not open a new window");
  EXPECT_EQ(d.message,
            "Brevaro could not open a new window.\n\nFailed to create window: no more windows\n\nYou can "
            "keep using "
            "or close your existing windows. Choose File > New Window to try again.");
  EXPECT_EQ(d.options, (json::object{{"kind", "error"}, {"buttons", json::array{"Continue"}}}));

  bool logged = false;
  for (auto& e : logs.events())
    if (e.level == logging::Level::error && e.target == "verizorodar_uva" &&
        e.message == "new-window: creation failed; existing windows remain available")
      logged = e.fields == std::vector<std::pair<std::string, std::string>>{
                               {"error", "Failed to create window: no more windows"}};
  EXPECT_TRUE(logged);
}

// A broken installation stops the creation job, not the program: the page and the dialog get its text.
class NewWindowWithoutConfigDir : public NewWindow {
 protected:
  void SetUp() override {
    ipc::CommandTable table;
    windows::install_window_commands(table);
    dispatcher = std::make_shared<const ipc::Dispatcher>(
        std::make_shared<const ipc::CommandTable>(std::move(table)), rt);
    framework::AppBuilder builder;
    builder.invoke_handler(ipc::forwarding_handler(dispatcher));
    start({{"PATH", "/usr/bin"}}, false, std::move(builder));
    ASSERT_TRUE(app.create_window("caller", framework::WebviewUrl::app("/")).has_value());
  }
};

TEST_F(NewWindowWithoutConfigDir, AnswersTheStopText) {
  EXPECT_EQ(call("new_window", json::object{}),
            std::make_pair(false, json::value("Failed to get config dir")));
  ASSERT_TRUE(fwtest::eventually([&] { return backend->dialogs().size() == 1; }));
  EXPECT_NE(backend->dialogs().front().message.find("\n\nFailed to get config dir\n\n"), std::string::npos);
  EXPECT_EQ(app.windows().size(), 1u);
}

TEST_F(NewWindow, ConcurrentRequestsGetDifferentNumbers) {
  const std::uint32_t n = windows::peek_window_counter();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (call("new_window", json::object{}).first)
        ok.fetch_add(1);
    });
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(ok.load(), 6);
  for (std::uint32_t i = n; i < n + 6; ++i)
    EXPECT_TRUE(app.get_window("main-" + std::to_string(i)).has_value()) << i;
}

TEST_F(NewWindow, RevealCommandAnswersNull) {
  EXPECT_EQ(call("reveal_main_window", json::object{}), std::make_pair(true, json::value(nullptr)));
  ASSERT_TRUE(app.create_window("main", framework::WebviewUrl::app("/"), {.visible = false}).has_value());
  EXPECT_EQ(call("reveal_main_window", json::object{}), std::make_pair(true, json::value(nullptr)));
  EXPECT_TRUE(snap("main").visible);
}

}  // namespace
