// The two shortcut choice files: what the strict reader makes of each content, the size bound, and
// the save through a temporary file of a fresh name.

#include <gtest/gtest.h>

#include "voice_rig.hpp"

namespace {

using namespace voicetest;
using appshots_shortcut::state::AppshotsShortcutChoice;
using voice_shortcut::state::VoiceShortcutChoice;

std::string padded(std::string_view text, std::size_t size) {
  std::string out(text);
  out.append(size - out.size(), ' ');
  return out;
}

TEST(ShortcutFiles, TheReaderTakesOnlyAChoiceRecord) {
  const std::string voice_invalid(voice_shortcut::invalid_text);
  const std::string shots_invalid(appshots_shortcut::invalid_text);
  struct Row {
    std::string content;  // "-" for no file
    std::string voice;    // the choice's name, or the sentence
    std::string appshots;
  };
  const std::vector<Row> rows = {
      {"-", "none", "none"},
      {"{}", "none", "none"},
      {"[]", "none", "none"},
      {" \n{\"choice\":\"none\"}\t\r\n", "none", "none"},
      {R"({"choice":"commandShiftSpace"})", "commandShiftSpace", shots_invalid},
      {R"(["commandOptionSpace"])", "commandOptionSpace", shots_invalid},
      {R"(["bothCommand"])", voice_invalid, "bothCommand"},
      {R"({"choice":"commandShift2"})", voice_invalid, "commandShift2"},
      {R"({"choice":"CommandShiftSpace"})", voice_invalid, shots_invalid},
      {R"({"choice":"CommandShift2"})", voice_invalid, shots_invalid},
      {R"({"choice":"none","x":1})", voice_invalid, shots_invalid},
      {R"({"choice":"none","choice":"none"})", voice_invalid, shots_invalid},
      {R"({"choice":"none"} {})", voice_invalid, shots_invalid},
      {R"({"choice":null})", voice_invalid, shots_invalid},
      {R"(["none","none"])", voice_invalid, shots_invalid},
      {"", voice_invalid, shots_invalid},
      {"\xEF\xBB\xBF{}", voice_invalid, shots_invalid},
      // Exactly 4096 bytes are still read; one more is too many.
      {padded(R"({"choice":"none"})", 4096), "none", "none"},
      {padded(R"({"choice":"none"})", 4097), voice_invalid, shots_invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content.substr(0, 40));
    Rig rig;
    if (row.content != "-") {
      rig.write(rig.voice_file(), row.content);
      rig.write(rig.appshots_file(), row.content);
    }
    auto voice = voice_shortcut::load_choice(rig.app.handle);
    EXPECT_EQ(voice ? wire::to_value(*voice).as_string().c_str() : voice.error(), row.voice);
    auto shots = appshots_shortcut::load_choice(rig.app.handle);
    EXPECT_EQ(shots ? wire::to_value(*shots).as_string().c_str() : shots.error(), row.appshots);
  }
}

TEST(ShortcutFiles, AFileThatCannotBeReadIsNotTakenForAMissingOne) {
  Rig rig;
  std::filesystem::create_directories(rig.voice_file());
  std::filesystem::create_directories(rig.appshots_file());
  EXPECT_EQ(voice_shortcut::load_choice(rig.app.handle).error(), voice_shortcut::unreadable_text);
  EXPECT_EQ(appshots_shortcut::load_choice(rig.app.handle).error(), appshots_shortcut::unreadable_text);
}

TEST(ShortcutFiles, SavingReplacesTheFileCompactlyAndLeavesNoTemporary) {
  Rig rig;
  rig.write(rig.voice_file(), R"({"choice":"commandShiftSpace"})");
  // A temporary left by an earlier failed save does not stand in the way of the next one.
  rig.write(rig.config_dir() / "voice-shortcut-00000000-0000-4000-8000-000000000000.tmp", "old");
  ASSERT_TRUE(voice_shortcut::save_choice(rig.app.handle, VoiceShortcutChoice::None));
  EXPECT_EQ(Rig::read(rig.voice_file()), R"({"choice":"none"})");
  EXPECT_EQ(Rig::read(rig.voice_file()).size(), 17u);
  ASSERT_TRUE(appshots_shortcut::save_choice(rig.app.handle, AppshotsShortcutChoice::BothCommand));
  EXPECT_EQ(Rig::read(rig.appshots_file()), R"({"choice":"bothCommand"})");
  EXPECT_EQ(rig.files(), (std::vector<std::string>{"appshots-shortcut.json",
                                                   "voice-shortcut-00000000-0000-4000-8000-000000000000.tmp",
                                                   "voice-shortcut.json"}));
  // Owner-only: the choice says nothing secret, but nothing else of the user's settings is shared.
  EXPECT_EQ(std::filesystem::status(rig.voice_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ShortcutFiles, AFolderThatCannotBeMadeFailsTheSaveAndKeepsNothing) {
  Rig rig;
  // A file where the configuration folder should be (root ignores permissions, not this).
  std::filesystem::create_directories(rig.config_dir().parent_path());
  rig.write(rig.config_dir(), "not a folder");
  EXPECT_FALSE(voice_shortcut::save_choice(rig.app.handle, VoiceShortcutChoice::None));
  EXPECT_EQ(appshots_shortcut::save_choice(rig.app.handle, AppshotsShortcutChoice::CommandShift2).error(),
            appshots_shortcut::not_saved_text);
  EXPECT_EQ(Rig::read(rig.config_dir()), "not a folder");
}

}  // namespace
