// The program with the page engine on a private display, its native services seen from outside as
// a user and other programs see them: a dialog a page asks for is a window on the display, answered
// from the keyboard; an image another program put on the clipboard is what the page reads.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_rig.hpp"
#include "support/png.hpp"

extern char** environ;

namespace {

using namespace apptest;

// The page's call made on a connection of its own (its answer waits for the user).
std::future<json::object> call_later(const SignInRig& rig, std::string cmd, json::object args) {
  return std::async(std::launch::async, [socket = rig.socket, cmd = std::move(cmd), args = std::move(args)] {
    auto connected = framework::DriverClient::connect(socket.string(), kStartWait);
    EXPECT_TRUE(connected) << connected.error();
    if (!connected)
      return json::object{};
    return invoke(*connected, "main", cmd, args);
  });
}

// Another X client holding the clipboard with `file`'s bytes as `type`, until the test ends it.
class HeldByXclip {
 public:
  HeldByXclip(const displaytest::Display& display, const std::string& type, const fs::path& file) {
    std::vector<std::string> args = {"xclip", "-selection", "clipboard", "-quiet",
                                     "-t",    type,         "-i",        file.string()};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = display.child_environment();
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "xclip", &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ > 0 && i < 500; ++i) {
      auto targets =
          displaytest::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, {}, 5s);
      if (targets && targets->exit_code == 0 && targets->out.find(type) != std::string::npos)
        return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "xclip never held the clipboard";
  }
  ~HeldByXclip() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

// A page's dialogs are the toolkit's windows on the display: a message answered with Return gives
// its button, a question closed with Escape is a no; another program's image on the clipboard is the
// one the page reads.
TEST(NativeServicesEndToEnd, DialogsAndTheClipboardWithThePageEngine) {
  LYCEO_REQUIRE_DISPLAY(display);
  LYCEO_REQUIRE_TOOL("xdotool");
  LYCEO_REQUIRE_TOOL("xclip");
  EngineProgram engine(display);
  ASSERT_TRUE(engine.driver) << engine.failure;
  // The page engine's backend, not the headless one whose dialogs the driver would answer.
  EXPECT_NE(log_text_with(engine.rig.dir, "Backend: webkitgtk")
                .find("Backend: webkitgtk (BREVARO_BACKEND=webkitgtk)"),
            std::string::npos);

  auto message =
      call_later(engine.rig, "plugin:dialog|message",
                 {{"message", "The export is ready."}, {"title", "Lyceo export"}, {"kind", "info"}});
  std::string dialog = window_titled(display, "Lyceo export");
  ASSERT_FALSE(dialog.empty()) << engine.rig.errors();
  // A window of its own, over none of the program's windows.
  auto transient = displaytest::run_tool({"xprop", "-id", dialog, "WM_TRANSIENT_FOR"}, {}, 10s);
  ASSERT_TRUE(transient) << transient.error();
  EXPECT_NE(transient->out.find("not found"), std::string::npos) << transient->out;
  // Nothing is answered while the dialog is open.
  EXPECT_EQ(message.wait_for(200ms), std::future_status::timeout);
  press_key(display, dialog, "Return");
  ASSERT_EQ(message.wait_for(20s), std::future_status::ready);
  const json::object answered = message.get();
  ASSERT_TRUE(answered.contains("ok")) << json::serialize(answered);
  EXPECT_EQ(answered.at("ok"), json::value("Ok"));

  auto question = call_later(engine.rig, "plugin:dialog|ask",
                             {{"message", "Discard the draft?"}, {"title", "Lyceo draft"}});
  dialog = window_titled(display, "Lyceo draft");
  ASSERT_FALSE(dialog.empty()) << engine.rig.errors();
  press_key(display, dialog, "Escape");
  ASSERT_EQ(question.wait_for(20s), std::future_status::ready);
  const json::object declined = question.get();
  ASSERT_TRUE(declined.contains("ok")) << json::serialize(declined);
  EXPECT_EQ(declined.at("ok"), json::value(false));

  // 2 x 1 pixels, one of them translucent.
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 255, 200, 100, 50, 128};
  const auto png = testpng::encode(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, rgba);
  const fs::path file = engine.rig.dir.path / "held.png";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  {
    HeldByXclip held(display, "image/png", file);
    json::array pixels;
    for (auto b : rgba)
      pixels.push_back(b);
    EXPECT_EQ(ok(*engine.driver, "main", "plugin:clipboard-manager|read_image"),
              json::value(json::object{{"width", 2}, {"height", 1}, {"rgba", pixels}}));
  }
}
