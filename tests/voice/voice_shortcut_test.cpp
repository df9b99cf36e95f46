// The voice shortcut: restore at start, updates, the notice to the main window, presses, the exit
// reset and a poisoned state.

#include <gtest/gtest.h>

#include "voice/shortcut_restore.hpp"
#include "voice_rig.hpp"

namespace {

using namespace voicetest;
using namespace std::chrono_literals;
using voice_shortcut::state::VoiceShortcutChoice;
using voice_shortcut::state::VoiceShortcutPress;
using voice_shortcut::state::VoiceShortcutRequest;
using voice_shortcut::state::VoiceShortcutState;

constexpr std::string_view kEvent = "brevaro:voice-shortcut-changed";

std::string status_json(const std::expected<voice_shortcut::state::VoiceShortcutStatus, std::string>& s) {
  return s ? wire::to_json(*s) : "error: " + s.error();
}

std::string restored(Rig& rig) {
  voice_shortcut::restore_at_startup(rig.app.handle);
  return status_json(voice_shortcut::current_status());
}

TEST(VoiceShortcut, TheRestoreAtStartAnswersEachKindOfFile) {
  struct Row {
    std::string content;  // "-" for no file
    std::string status;
    std::size_t notices;
  };
  const std::vector<Row> rows = {
      {"-", R"({"choice":"none","registered":false,"generation":1,"error":null})", 1},
      {R"({"choice":"none"})", R"({"choice":"none","registered":false,"generation":1,"error":null})", 1},
      {R"({"choice":"commandShiftSpace"})",
       R"({"choice":"none","registered":false,"generation":0,"error":"Global voice shortcuts currently require macOS"})",
       1},
      {std::string(4097, ' '),
       R"({"choice":"none","registered":false,"generation":1,"error":"The saved voice shortcut is invalid. Choose a shortcut again."})",
       2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content.substr(0, 40));
    Rig rig;
    if (row.content != "-")
      rig.write(rig.voice_file(), row.content);
    EXPECT_EQ(restored(rig), row.status);
    const auto sent = rig.notices(kEvent);
    ASSERT_EQ(sent.size(), row.notices);
    const auto generation = voice_shortcut::current_status()->generation;
    for (const auto& script : sent)
      EXPECT_EQ(script, Rig::notice(kEvent, generation));
  }
}

TEST(VoiceShortcut, TheRestoreRunsOnTheMainThread) {
  Rig rig;
  voice_shortcut::spawn_restore(rig.app.handle);
  ASSERT_TRUE(fwtest::eventually([&] { return rig.notices(kEvent).size() == 1; }));
  EXPECT_EQ(voice_shortcut::current_status()->generation, 1u);
}

TEST(VoiceShortcut, AKeyCombinationOnlyRecordsWhyAndTurningItOffIsSaved) {
  Rig rig;
  (void)restored(rig);
  rig.write(rig.voice_file(), R"({"choice":"commandShiftSpace"})");

  auto chosen = runtime::block_on(
      rig.rt,
      voice_shortcut::update_command(rig.app.handle, rig.main(), VoiceShortcutChoice::CommandOptionSpace));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(
      status_json(*chosen),
      R"({"choice":"none","registered":false,"generation":1,"error":"Global voice shortcuts currently require macOS"})");
  EXPECT_EQ(Rig::read(rig.voice_file()), R"({"choice":"commandShiftSpace"})");
  EXPECT_EQ(rig.notices(kEvent).size(), 2u);
  EXPECT_EQ(rig.notices(kEvent).back(), Rig::notice(kEvent, 1));

  auto off = runtime::block_on(
      rig.rt, voice_shortcut::update_command(rig.app.handle, rig.main(), VoiceShortcutChoice::None));
  ASSERT_TRUE(off);
  EXPECT_EQ(status_json(*off), R"({"choice":"none","registered":false,"generation":2,"error":null})");
  EXPECT_EQ(Rig::read(rig.voice_file()), R"({"choice":"none"})");
  EXPECT_EQ(rig.notices(kEvent).back(), Rig::notice(kEvent, 2));
}

TEST(VoiceShortcut, OffStillWorksWhenItCannotBeSaved) {
  Rig rig;
  std::filesystem::create_directories(rig.config_dir().parent_path());
  rig.write(rig.config_dir(), "not a folder");
  auto off = runtime::block_on(
      rig.rt, voice_shortcut::update_command(rig.app.handle, rig.main(), VoiceShortcutChoice::None));
  ASSERT_TRUE(off);
  EXPECT_EQ(
      status_json(*off),
      R"({"choice":"none","registered":false,"generation":1,"error":"The shortcut is off now, but this choice could not be saved. Retry before quitting."})");
  EXPECT_EQ(Rig::read(rig.config_dir()), "not a folder");
}

TEST(VoiceShortcut, OnlyTheMainAppMayAsk) {
  Rig rig;
  ASSERT_TRUE(rig.app.handle.create_window("other", framework::WebviewUrl::app("index.html")));
  framework::Webview other(rig.app.handle, "other");
  EXPECT_EQ(voice_shortcut::status_command(other).error(),
            "Computer access is available only from the main Brevaro app");
  EXPECT_EQ(voice_shortcut::take_command(other, {1, "t"}).error(),
            "Computer access is available only from the main Brevaro app");
  auto update = runtime::block_on(
      rig.rt, voice_shortcut::update_command(rig.app.handle, other, VoiceShortcutChoice::None));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->error(), "Computer access is available only from the main Brevaro app");
  EXPECT_EQ(voice_shortcut::current_status()->generation, 0u);
  EXPECT_TRUE(voice_shortcut::status_command(rig.main()));
}

TEST(VoiceShortcut, ANoticeGoesOnlyIntoTheApplicationsOwnPage) {
  Rig rig;
  ASSERT_TRUE(framework::Window(rig.app.handle, "main")
                  .navigate(framework::WebviewUrl::external("https://example.com/")));
  auto off = voice_shortcut::apply_choice(rig.app.handle, VoiceShortcutChoice::None, true);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->generation, 1u);
  EXPECT_TRUE(rig.notices(kEvent).empty());
  EXPECT_EQ(voice_shortcut::notify_main_window(rig.app.handle).error(),
            "Computer access is available only from the main Brevaro app");
  // Another window keeps the application running once the main one is gone.
  ASSERT_TRUE(rig.app.handle.create_window("other", framework::WebviewUrl::app("index.html")));
  ASSERT_TRUE(framework::Window(rig.app.handle, "main").destroy());
  EXPECT_EQ(voice_shortcut::notify_main_window(rig.app.handle).error(),
            "The main Brevaro window is unavailable");
}

TEST(VoiceShortcut, APressIsTakenOnceWhileFreshAndForItsOwnGeneration) {
  const auto t0 = base::SteadyTime{} + 1h;
  auto with_presses = [&] {
    VoiceShortcutState s;
    s.registered = true;
    s.generation = 3;
    s.pending = {{"a", 3, t0}, {"b", 3, t0 + 5s}, {"a", 3, t0 + 6s}};
    return s;
  };
  struct Row {
    std::string name;
    VoiceShortcutRequest request;
    base::SteadyTime now;
    bool registered;
    bool answer;
    std::size_t left;
  };
  const std::vector<Row> rows = {
      {"fresh", {3, "a"}, t0 + 9s, true, true, 2},
      {"ten seconds old: removed, refused", {3, "a"}, t0 + 10s, true, false, 2},
      {"pressed after now counts as new", {3, "b"}, t0, true, true, 2},
      {"another generation", {2, "a"}, t0, true, false, 3},
      {"unknown token", {3, "c"}, t0, true, false, 3},
      {"token compared byte for byte", {3, "A"}, t0, true, false, 3},
      {"not registered", {3, "a"}, t0, false, false, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = with_presses();
    s.registered = row.registered;
    EXPECT_EQ(voice_shortcut::state::take_press(s, row.request, row.now), row.answer);
    EXPECT_EQ(s.pending.size(), row.left);
  }
  // The first of two presses with one token goes; the second stays for a later take.
  auto s = with_presses();
  EXPECT_TRUE(voice_shortcut::state::take_press(s, {3, "a"}, t0 + 9s));
  EXPECT_TRUE(voice_shortcut::state::take_press(s, {3, "a"}, t0 + 9s));
  EXPECT_FALSE(voice_shortcut::state::take_press(s, {3, "a"}, t0 + 9s));
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(s.pending[0].token, "b");
}

TEST(VoiceShortcut, TakeAnswersFalseHereAndTheExitResetStartsAGeneration) {
  Rig rig;
  rig.write(rig.voice_file(), R"({"choice":"commandShiftSpace"})");
  (void)restored(rig);
  EXPECT_EQ(voice_shortcut::take_command(rig.main(), {0, "t"}), false);
  const auto before = rig.notices(kEvent).size();
  voice_shortcut::clear_registration();
  EXPECT_EQ(status_json(voice_shortcut::current_status()),
            R"({"choice":"none","registered":false,"generation":1,"error":null})");
  EXPECT_EQ(rig.notices(kEvent).size(), before);
  EXPECT_EQ(Rig::read(rig.voice_file()), R"({"choice":"commandShiftSpace"})");
}

TEST(VoiceShortcut, TheGenerationWrapsAround) {
  Rig rig;
  voice_shortcut::testing::with_state([](VoiceShortcutState& s) { s.generation = 4294967295u; });
  EXPECT_EQ(voice_shortcut::apply_choice(rig.app.handle, VoiceShortcutChoice::None, false)->generation, 0u);
}

TEST(VoiceShortcut, AFailureInsideTheLockFreezesTheFeature) {
  Rig rig;
  EXPECT_THROW(
      voice_shortcut::testing::with_state([](VoiceShortcutState&) { throw std::runtime_error("x"); }),
      std::runtime_error);
  const std::string frozen(voice_shortcut::unavailable_text);
  EXPECT_EQ(voice_shortcut::status_command(rig.main()).error(), frozen);
  EXPECT_EQ(voice_shortcut::take_command(rig.main(), {0, "t"}).error(), frozen);
  auto update = runtime::block_on(
      rig.rt, voice_shortcut::update_command(rig.app.handle, rig.main(), VoiceShortcutChoice::None));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->error(), frozen);
  voice_shortcut::clear_registration();
  voice_shortcut::restore_at_startup(rig.app.handle);
  EXPECT_TRUE(rig.notices(kEvent).empty());
}

}  // namespace
