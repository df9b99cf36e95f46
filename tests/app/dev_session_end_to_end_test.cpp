// A run against stand-in online services (the development host mappings in force) with the desktop's
// keyring on the bus: the session it remembers stays in the run's own folder, never in the keyring,
// where it would take the place of the installed program's entry and outlive the stand-in that knows it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "program_rig.hpp"
#include "support/ci.hpp"
#include "support/display.hpp"

namespace dev_session_end_to_end {

using namespace apptest;
using namespace std::chrono_literals;

const fs::path kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

// The desktop's keyring on the display's session bus, its login keyring made and unlocked.
struct Keyring {
  pid_t pid = -1;
  Keyring(const std::string& bus, const fs::path& home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus};
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = kKeyringDaemon.string();
    std::vector<std::string> args = {program, "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    (void)!::write(in[1], "test-password", 13);
    ::close(in[1]);
  }
  Keyring(const Keyring&) = delete;
  ~Keyring() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// What the keyring's search for the entry's user answers: its unlocked and locked items.
std::string keyring_items(const displaytest::Display& display) {
  auto found = displaytest::run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                                      "--object-path", "/org/freedesktop/secrets", "--method",
                                      "org.freedesktop.Secret.Service.SearchItems", "{'user': 'student'}"},
                                     display.environment());
  if (!found || found->exit_code != 0)
    return "no answer: " + (found ? found->err : found.error());
  return found->out.substr(0, found->out.find('\n'));
}

TEST(DevSessionEndToEnd, ARunAgainstStandInsRemembersItsSessionInItsOwnFolder) {
  if (!fs::exists(kKeyringDaemon))
    LYCEO_SKIP_OR_FAIL_UNDER_CI(
        "no keyring daemon on this machine; scripts/deps installs it (gnome-keyring)");
  auto display = displaytest::Display::shared();
  ASSERT_TRUE(display) << display.error();
  std::string bus;
  for (const auto& [name, value] : (*display)->environment())
    if (name == "DBUS_SESSION_BUS_ADDRESS")
      bus = value;
  ASSERT_FALSE(bus.empty());
  SignInRig rig;
  Keyring keyring(bus, rig.dir.path / "keyring-home");
  ASSERT_GT(keyring.pid, 0);
  // The keyring answers (with nothing stored) before the program starts.
  std::string items;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    if ((items = keyring_items(**display)) == "(@ao [], @ao [])")
      break;
  ASSERT_EQ(items, "(@ao [], @ao [])");
  rig.vars["DBUS_SESSION_BUS_ADDRESS"] = bus;

  {
    Program program(rig.vars, rig.dir.path / "stderr.txt");
    ASSERT_TRUE(program.started());
    auto driver = rig.signed_in("alice_01", "correct horse", /*remember=*/true);
    ASSERT_TRUE(driver) << driver.error();
    EXPECT_EQ(status_of(*driver, "main").at("remembered"), true);
    (void)driver->request(json::object{{"op", "quit"}});
    ASSERT_TRUE(program.wait(20s).has_value());
  }
  EXPECT_EQ(keyring_items(**display), "(@ao [], @ao [])") << "the stand-in's session went to the keyring";
  std::vector<fs::path> entries;
  for (const auto& item : fs::recursive_directory_iterator(rig.dir.path / "config"))
    if (item.path().extension() == ".entry")
      entries.push_back(item.path());
  EXPECT_EQ(entries.size(), 1u) << "the session is kept in the run's configuration folder";

  // The next start restores it from there.
  Program again(rig.vars, rig.dir.path / "stderr-again.txt");
  ASSERT_TRUE(again.started());
  auto connected = framework::DriverClient::connect(rig.socket.string(), kStartWait);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(windows_with(*connected, "main").contains("main")) << rig.errors();
  EXPECT_EQ(status_of(*connected, "main").at("phase"), "signedIn");
  (void)connected->request(json::object{{"op", "quit"}});
  EXPECT_TRUE(again.wait(20s).has_value());
}

}  // namespace dev_session_end_to_end
