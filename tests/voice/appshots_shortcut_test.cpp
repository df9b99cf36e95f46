// The Daduvazo shortcut: the prerequisites in their order, the apply around them, the status
// re-check, updates that cannot be saved, the take with the check of the application in front, and
// the exit reset.

#include <atomic>

#include <gtest/gtest.h>

#include "voice/shortcut_restore.hpp"
#include "voice_rig.hpp"

namespace {

using namespace voicetest;
using namespace std::chrono_literals;
using appshots_shortcut::state::AppshotsShortcutChoice;
using appshots_shortcut::state::AppshotsShortcutState;
using computer::ComputerDesktopSession;
using computer::policy::ComputerPreferences;

constexpr std::string_view kEvent = "brevaro:appshots-shortcut-changed";

// What computer use answers, as a test sets it.
struct Access {
  std::expected<ComputerPreferences, std::string> prefs =
      ComputerPreferences{.appshots_enabled = true, .all_apps = true, .consent_revision = 1};
  ComputerDesktopSession session = ComputerDesktopSession::Active;
  std::expected<computer::ComputerApplication, std::string> front =
      computer::ComputerApplication{.bundle_id = "a.b"};
  int loads = 0;
  std::atomic<int> sessions_asked{0};
  std::atomic<int> sessions_asked_on_main_thread{0};
};

struct ShotsRig : Rig {
  ShotsRig() {
    app.handle.manage(appshots_shortcut::ComputerAccess{
        .load_access_settings =
            [this] {
              ++access.loads;
              return access.prefs;
            },
        .desktop_session =
            [this] {
              ++access.sessions_asked;
              if (app.handle.is_main_thread())
                ++access.sessions_asked_on_main_thread;
              return access.session;
            },
        .authorize_foreground_application = [this](const framework::AppHandle&) { return access.front; }});
  }
  std::string update(AppshotsShortcutChoice choice) {
    auto s = runtime::block_on(rt, appshots_shortcut::update_command(app.handle, main(), choice));
    if (!s)
      return "join error";
    return *s ? wire::to_json(**s) : "error: " + s->error();
  }
  std::string status() {
    auto s = runtime::block_on(rt, appshots_shortcut::status_command(app.handle, main()));
    if (!s)
      return "join error";
    return *s ? wire::to_json(**s) : "error: " + s->error();
  }
  Access access;
};

std::string with_error(std::string_view choice, std::uint32_t generation, std::string_view error) {
  return std::string(R"({"choice":")") + std::string(choice) + R"(","registered":false,"generation":)" +
         std::to_string(generation) + R"(,"error":)" +
         (error.empty() ? std::string("null") : "\"" + std::string(error) + "\"") + "}";
}

TEST(AppshotsShortcut, ThePrerequisitesAnswerTheirFirstFailure) {
  const std::string signed_out = "LYCEO_SIGNED_OUT";
  struct Row {
    std::string name;
    std::expected<ComputerPreferences, std::string> prefs;
    ComputerDesktopSession session;
    std::string main_path;  // empty: no main window
    std::string error;
  };
  const ComputerPreferences ready{.appshots_enabled = true, .all_apps = true, .consent_revision = 1};
  auto with = [&](auto change) {
    ComputerPreferences p = ready;
    change(p);
    return p;
  };
  const std::vector<Row> rows = {
      {"ready", ready, ComputerDesktopSession::Active, "index.html",
       std::string(appshots_shortcut::requires_macos_text)},
      {"settings unreadable", std::unexpected(signed_out), ComputerDesktopSession::Active, "index.html",
       signed_out},
      {"off", with([](auto& p) { p.appshots_enabled = false; }), ComputerDesktopSession::Active, "index.html",
       std::string(appshots_shortcut::enable_first_text)},
      {"no application allowed", with([](auto& p) { p.all_apps = false; }), ComputerDesktopSession::Active,
       "index.html", std::string(appshots_shortcut::enable_first_text)},
      {"one application allowed", with([](auto& p) {
         p.all_apps = false;
         p.allowed_apps = {"a.b"};
       }),
       ComputerDesktopSession::Active, "index.html", std::string(appshots_shortcut::requires_macos_text)},
      {"no main window", ready, ComputerDesktopSession::Active, "", "The main Brevaro window is unavailable"},
      {"main window elsewhere", ready, ComputerDesktopSession::Active, "https://example.com/",
       "Computer access is available only from the main Brevaro app"},
      {"consent before the desktop", with([](auto& p) { p.consent_revision = 2; }),
       ComputerDesktopSession::Locked, "index.html", std::string(appshots_shortcut::review_access_text)},
      {"locked desktop", ready, ComputerDesktopSession::Locked, "index.html",
       std::string(appshots_shortcut::inactive_desktop_text)},
      {"unavailable desktop", ready, ComputerDesktopSession::Unavailable, "index.html",
       std::string(appshots_shortcut::inactive_desktop_text)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShotsRig rig;
    auto main = framework::Window(rig.app.handle, "main");
    if (row.main_path.empty()) {
      // Another window keeps the application running once the main one is gone.
      ASSERT_TRUE(rig.app.handle.create_window("other", framework::WebviewUrl::app("index.html")));
      ASSERT_TRUE(main.destroy());
    } else if (row.main_path.starts_with("https:"))
      ASSERT_TRUE(main.navigate(framework::WebviewUrl::external(row.main_path)));
    rig.access.prefs = row.prefs;
    rig.access.session = row.session;
    auto applied = appshots_shortcut::apply_choice(rig.app.handle, AppshotsShortcutChoice::CommandShift2);
    ASSERT_TRUE(applied);
    EXPECT_EQ(wire::to_json(*applied), with_error("commandShift2", 1, row.error));
  }
  ShotsRig rig;
  EXPECT_TRUE(appshots_shortcut::check_prerequisites(rig.app.handle, AppshotsShortcutChoice::None));
  EXPECT_EQ(rig.access.loads, 0);
}

TEST(AppshotsShortcut, AnUpdateSavesTheChoiceAndRecordsWhyItIsNotRegistered) {
  ShotsRig rig;
  rig.access.prefs = ComputerPreferences{};
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::CommandShift2),
            with_error("commandShift2", 1, appshots_shortcut::enable_first_text));
  EXPECT_EQ(Rig::read(rig.appshots_file()), R"({"choice":"commandShift2"})");
  EXPECT_EQ(rig.notices(kEvent), (std::vector<std::string>{Rig::notice(kEvent, 1)}));
  // The status re-checks only a registered shortcut: nothing changes here.
  EXPECT_EQ(rig.status(), with_error("commandShift2", 1, appshots_shortcut::enable_first_text));
  EXPECT_EQ(rig.access.loads, 1);

  rig.access.prefs = ComputerPreferences{.appshots_enabled = true, .all_apps = true, .consent_revision = 1};
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::BothCommand),
            with_error("bothCommand", 2, appshots_shortcut::requires_macos_text));
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::None), with_error("none", 3, ""));
  EXPECT_EQ(Rig::read(rig.appshots_file()), R"({"choice":"none"})");
  EXPECT_EQ(rig.notices(kEvent).size(), 3u);
}

TEST(AppshotsShortcut, AChoiceThatCannotBeSavedChangesNothingAndOffStillWorks) {
  ShotsRig rig;
  std::filesystem::create_directories(rig.config_dir().parent_path());
  rig.write(rig.config_dir(), "not a folder");
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::CommandShift2), "error: The shortcut could not be saved");
  EXPECT_EQ(appshots_shortcut::current_status()->generation, 0u);
  EXPECT_TRUE(rig.notices(kEvent).empty());

  EXPECT_EQ(rig.update(AppshotsShortcutChoice::None),
            with_error("none", 1, appshots_shortcut::off_not_saved_text));
  EXPECT_EQ(rig.notices(kEvent), (std::vector<std::string>{Rig::notice(kEvent, 1), Rig::notice(kEvent, 1)}));
}

TEST(AppshotsShortcut, TheRestoreAppliesTheSavedChoiceAgainAfterAnAccessChange) {
  ShotsRig rig;
  rig.write(rig.appshots_file(), R"(["bothCommand"])");
  rig.access.session = ComputerDesktopSession::Locked;
  appshots_shortcut::spawn_restore(rig.app.handle);
  ASSERT_TRUE(fwtest::eventually([&] { return rig.notices(kEvent).size() == 1; }));
  EXPECT_EQ(wire::to_json(*appshots_shortcut::current_status()),
            with_error("bothCommand", 1, appshots_shortcut::inactive_desktop_text));
  rig.access.session = ComputerDesktopSession::Active;
  appshots_shortcut::reload_after_access_change(rig.app.handle);
  ASSERT_TRUE(fwtest::eventually([&] { return rig.notices(kEvent).size() == 2; }));
  EXPECT_EQ(wire::to_json(*appshots_shortcut::current_status()),
            with_error("bothCommand", 2, appshots_shortcut::requires_macos_text));

  rig.write(rig.appshots_file(), std::string(4097, ' '));
  appshots_shortcut::restore_at_startup(rig.app.handle);
  EXPECT_EQ(wire::to_json(*appshots_shortcut::current_status()),
            with_error("none", 3, appshots_shortcut::invalid_text));
  EXPECT_EQ(rig.notices(kEvent).size(), 4u);
  EXPECT_EQ(rig.notices(kEvent).back(), Rig::notice(kEvent, 3));
}

TEST(AppshotsShortcut, TheDesktopIsAskedBeforeTheJobGoesToTheMainThreadNeverOnIt) {
  ShotsRig rig;
  rig.access.session = ComputerDesktopSession::Locked;
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::CommandShift2),
            with_error("commandShift2", 1, appshots_shortcut::inactive_desktop_text));
  appshots_shortcut::testing::with_state([](AppshotsShortcutState& s) { s.registered = true; });
  EXPECT_EQ(rig.status(), with_error("commandShift2", 2, appshots_shortcut::inactive_desktop_text));
  rig.access.session = ComputerDesktopSession::Active;
  appshots_shortcut::reload_after_access_change(rig.app.handle);
  ASSERT_TRUE(fwtest::eventually([&] { return rig.notices(kEvent).size() == 3; }));
  EXPECT_EQ(wire::to_json(*appshots_shortcut::current_status()),
            with_error("commandShift2", 3, appshots_shortcut::requires_macos_text));
  EXPECT_GE(rig.access.sessions_asked.load(), 3);
  EXPECT_EQ(rig.access.sessions_asked_on_main_thread.load(), 0);
}

TEST(AppshotsShortcut, TheStatusUnregistersAShortcutWhosePrerequisitesNoLongerHold) {
  ShotsRig rig;
  // As on a platform that registers: a registered shortcut of generation 5.
  appshots_shortcut::testing::with_state([](AppshotsShortcutState& s) {
    s.choice = AppshotsShortcutChoice::CommandShift2;
    s.registered = true;
    s.generation = 5;
    s.pending = {{"a.b", "t", 5, std::chrono::steady_clock::now()}};
  });
  EXPECT_EQ(rig.status(), R"({"choice":"commandShift2","registered":true,"generation":5,"error":null})");
  rig.access.session = ComputerDesktopSession::Locked;
  EXPECT_EQ(rig.status(), with_error("commandShift2", 6, appshots_shortcut::inactive_desktop_text));
  EXPECT_EQ(rig.notices(kEvent), (std::vector<std::string>{Rig::notice(kEvent, 6)}));
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"a.b", 6, "t"}), false);
}

TEST(AppshotsShortcut, ATakeChecksTheApplicationInFrontAndConsumesThePressEitherWay) {
  ShotsRig rig;
  auto registered = [](std::string bundle) {
    appshots_shortcut::testing::with_state([bundle](AppshotsShortcutState& s) {
      s.choice = AppshotsShortcutChoice::BothCommand;
      s.registered = true;
      s.generation = 2;
      s.pending = {{bundle, "t", 2, std::chrono::steady_clock::now()}};
    });
  };
  registered("a.b");
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"a.c", 2, "t"}), false);
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"a.b", 1, "t"}), false);
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"a.b", 2, "t"}), true);
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"a.b", 2, "t"}), false);

  registered("x.y");
  rig.access.front = computer::ComputerApplication{.bundle_id = "a.b"};
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"x.y", 2, "t"}).error(),
            appshots_shortcut::app_changed_text);
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"x.y", 2, "t"}), false);

  registered("x.y");
  rig.access.front = std::unexpected(std::string("This application is not in your allowed applications"));
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"x.y", 2, "t"}).error(),
            "This application is not in your allowed applications");
  EXPECT_EQ(appshots_shortcut::take_command(rig.app.handle, rig.main(), {"x.y", 2, "t"}), false);
}

TEST(AppshotsShortcut, TheExitResetKeepsTheChoiceAndSendsNothing) {
  ShotsRig rig;
  (void)rig.update(AppshotsShortcutChoice::CommandShift2);
  const auto sent = rig.notices(kEvent).size();
  appshots_shortcut::clear_registration();
  EXPECT_EQ(wire::to_json(*appshots_shortcut::current_status()), with_error("commandShift2", 2, ""));
  EXPECT_EQ(rig.notices(kEvent).size(), sent);
  EXPECT_EQ(Rig::read(rig.appshots_file()), R"({"choice":"commandShift2"})");
}

TEST(AppshotsShortcut, AFailureInsideTheLockFreezesTheFeature) {
  ShotsRig rig;
  EXPECT_THROW(
      appshots_shortcut::testing::with_state([](AppshotsShortcutState&) { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_EQ(rig.status(), "error: Shortcut settings are temporarily unavailable");
  EXPECT_EQ(rig.update(AppshotsShortcutChoice::None), "error: Shortcut settings are temporarily unavailable");
  appshots_shortcut::clear_registration();
  EXPECT_TRUE(rig.notices(kEvent).empty());
}

}  // namespace
