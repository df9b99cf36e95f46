// The program's own files and folders through the real program and the headless driver, with
// another local user (an unused uid) as the attacker: under a permissive umask every folder is 0700
// and every file 0600; a control file another user replaced is not believed after a restart; a link
// planted as the student root is not followed; a single-instance folder someone else made first in
// the temporary folder does not stop the start; a link above the data folder does not break computer
// access or history; a linked shortcut choice is read as invalid and replaced by the next save.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"

namespace private_files_end_to_end {

using namespace apptest;

constexpr uid_t kOtherUser = 12345;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// The program started under `mask` (the child inherits it); the test's own is restored at once.
struct StartedUnder {
  std::optional<Program> program;
  StartedUnder(mode_t mask, const SignInRig& rig) {
    const mode_t saved = ::umask(mask);
    program.emplace(rig.vars, rig.dir.path / "stderr.txt");
    ::umask(saved);
  }
};

fs::path app_data(const SignInRig& rig) {
  return rig.dir.path / "data" / "ai.kelmora.lyceo";
}

// The one student folder the sign-in made.
fs::path student_root(const SignInRig& rig) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app_data(rig) / "lyceo" / "students", ec))
    return e.path();
  return {};
}

void quit(framework::DriverClient& driver, Program& program) {
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value());
}

TEST(PrivateFilesEndToEnd, UnderAnOpenUmaskFoldersAre0700AndFiles0600AndAReplacedControlFileIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's file needs root";
  SignInRig rig;
  {
    StartedUnder started(0000, rig);
    auto connected = rig.signed_in();
    ASSERT_TRUE(connected) << connected.error();
    auto& driver = *connected;
    EXPECT_EQ(ok(driver, "main", "computer_control_update", {{"paused", true}}).at("paused"), true);
    // The pet log is written by a refused sync.
    (void)err(driver, "main", "companion_window_sync",
              {{"lease", ""},
               {"payload", {{"selected", "t"}, {"name", "T"}, {"size", 80}, {"tasks", json::array{}}}}});

    const fs::path root = student_root(rig);
    ASSERT_FALSE(root.empty());
    for (const fs::path& dir :
         {app_data(rig), rig.dir.path / "config" / "ai.kelmora.lyceo", app_data(rig) / "lyceo",
          app_data(rig) / "lyceo" / "students", root, root / "data", root / "config", root / "cache",
          root / "state", root / "tmp", rig.dir.path / "state" / "ai.kelmora.lyceo" / "logs"})
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    for (const fs::path& file :
         {app_data(rig) / "computer-control.json", app_data(rig) / "lyceo.settings.dat",
          rig.dir.path / "state" / "ai.kelmora.lyceo" / "logs" / "brevaro-desktop-pet.log"}) {
      EXPECT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    quit(driver, *started.program);
  }

  // Another user puts a resumed state in place of the student's pause.
  const fs::path control = app_data(rig) / "computer-control.json";
  const std::string paused = read(control);
  ASSERT_NE(paused.find("\"paused\":true"), std::string::npos) << paused;
  const fs::path planted = app_data(rig) / "planted.json";
  std::ofstream(planted) << R"({"paused":false,"epoch":1})";
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  fs::rename(planted, control);

  StartedUnder again(0022, rig);
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  const json::object status = invoke(driver, "main", "computer_control_status");
  const bool resumed = status.contains("ok") && status.at("ok").at("paused") == false;
  EXPECT_FALSE(resumed) << json::serialize(status);
  EXPECT_NE(log_text_with(rig.dir, "The computer control file is not trusted").find("owned by another user"),
            std::string::npos);
  quit(driver, *again.program);
}

TEST(PrivateFilesEndToEnd, ALinkPlantedAsTheStudentRootIsNotFollowed) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's folder needs root";
  SignInRig rig;
  fs::path root;
  {
    Program program(rig.vars, rig.dir.path / "stderr.txt");
    auto connected = rig.signed_in();
    ASSERT_TRUE(connected) << connected.error();
    root = student_root(rig);
    quit(*connected, program);
  }
  ASSERT_FALSE(root.empty());
  // Another user's folder, open to all, in place of the student root.
  const fs::path theirs = rig.dir.path / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ::chmod(theirs.c_str(), 0777);
  fs::remove_all(root);
  fs::create_directory_symlink(theirs, root);

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  auto driver = rig.at_the_gate();
  ASSERT_TRUE(driver) << driver.error();
  const json::object answer = rig.sign_in(*driver, "lyceo-sign-in", "alice_01", "correct horse");
  EXPECT_FALSE(answer.contains("ok")) << json::serialize(answer);
  EXPECT_TRUE(fs::is_empty(theirs)) << "the student's folders were made in another user's folder";
  EXPECT_TRUE(fs::is_symlink(root));
  quit(*driver, program);
}

TEST(PrivateFilesEndToEnd, AnotherUsersFolderInTheTemporaryFolderDoesNotStopTheStart) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's folder needs root";
  SignInRig rig;
  rig.vars.erase("XDG_RUNTIME_DIR");
  const fs::path tmp = rig.dir.path / "tmp";
  rig.vars["TMPDIR"] = tmp.string();
  // Where a start without a runtime folder used to put its socket, made first by someone else.
  const fs::path squatted = tmp / ("ai.kelmora.lyceo-" + std::to_string(::getuid()));
  fs::create_directories(squatted);
  ::chmod(squatted.c_str(), 0700);
  ASSERT_EQ(::chown(squatted.c_str(), kOtherUser, kOtherUser), 0);

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  auto driver = rig.at_the_gate();
  ASSERT_TRUE(driver) << driver.error();
  const fs::path instance = rig.dir.path / "cache" / "ai.kelmora.lyceo" / "instance";
  EXPECT_EQ(mode_of(instance), 0700u);
  EXPECT_TRUE(fs::is_socket(instance / "single-instance.sock"));
  EXPECT_TRUE(fs::is_empty(squatted));
  quit(*driver, program);
}

TEST(PrivateFilesEndToEnd, ALinkAboveTheDataFolderLeavesComputerAccessAndHistoryWorking) {
  SignInRig rig;
  // The data folder's parent is reached through a link, as a home folder on another disk is.
  const fs::path real = rig.dir.path / "disk" / "data";
  fs::create_directories(real);
  fs::create_directory_symlink(rig.dir.path / "disk", rig.dir.path / "linked");
  rig.vars["XDG_DATA_HOME"] = (rig.dir.path / "linked" / "data").string();

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  const json::object preferences = invoke(driver, "main", "computer_preferences");
  EXPECT_TRUE(preferences.contains("ok")) << json::serialize(preferences);
  const json::object history = invoke(driver, "main", "computer_history_status");
  ASSERT_TRUE(history.contains("ok")) << json::serialize(history);
  EXPECT_TRUE(history.at("ok").at("error").is_null()) << json::serialize(history);
  quit(driver, program);
}

TEST(PrivateFilesEndToEnd, ALinkedShortcutChoiceIsInvalidAndTheNextSaveReplacesIt) {
  SignInRig rig;
  const fs::path settings = rig.dir.path / "config" / "ai.kelmora.lyceo";
  fs::create_directories(settings);
  const fs::path theirs = rig.dir.path / "theirs.json";
  std::ofstream(theirs) << R"({"choice":"none"})";
  fs::create_symlink(theirs, settings / "voice-shortcut.json");

  Program program(rig.vars, rig.dir.path / "stderr.txt");
  auto connected = rig.signed_in();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  // The saved choice is read by a start-up step that may still be running when the student arrives.
  json::value error;
  for (int i = 0; i < 250 && error.is_null(); ++i) {
    error = ok(driver, "main", "voice_shortcut_status").at("error");
    if (error.is_null())
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(error, "The saved voice shortcut is invalid. Choose a shortcut again.");
  const json::object saved = invoke(driver, "main", "voice_shortcut_update", {{"choice", "none"}});
  ASSERT_TRUE(saved.contains("ok")) << json::serialize(saved);
  EXPECT_TRUE(saved.at("ok").at("error").is_null()) << json::serialize(saved);
  const fs::path file = settings / "voice-shortcut.json";
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file), R"({"choice":"none"})");
  EXPECT_EQ(read(theirs), R"({"choice":"none"})");
  quit(driver, program);
}

}  // namespace private_files_end_to_end
