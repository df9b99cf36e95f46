// The file commands of a signed-in chat window in the real program, through the headless driver,
// which plays both the page and the user at the save dialog: a conversation exported to the path
// picked, a cancelled dialog that writes nothing, a failed write that keeps the old file; the image
// export that no window is granted; application lookup, opening and copying against recording
// stand-in programs in a temporary PATH.

#include <signal.h>
#include <sys/resource.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "program_rig.hpp"

namespace {

using namespace apptest;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a detached stand-in recorded, once it has (or after 5 s).
std::string record_when_written(const fs::path& p) {
  for (int i = 0; i < 250 && !fs::exists(p); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(50ms);
  return read(p);
}

// A stand-in program that appends its arguments, one a line, to `<name>.record` beside its folder.
fs::path recording(const fs::path& bin, const std::string& name, const std::string& then = "") {
  const fs::path p = bin / name;
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                   << (bin.parent_path() / (name + ".record")).string() << "'\n"
                   << then << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// The program is started with a file-size limit (and SIGXFSZ ignored), so that one export's write
// fails part-way the way a full disk fails it.
constexpr rlim_t kFileSizeLimit = 4 * 1024 * 1024;

struct StartedWithFileSizeLimit {
  std::unique_ptr<Program> program;
  StartedWithFileSizeLimit(const std::map<std::string, std::string>& vars, const fs::path& errors) {
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto* handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kFileSizeLimit, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    program = std::make_unique<Program>(vars, errors);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, handler);
  }
};

// One export: the call from the main page on a connection of its own, while `dialogs` (subscribed)
// answers the save dialog with what `answer` makes of its notice.
struct Export {
  json::object reply;
  std::optional<json::object> dialog;
};
Export run_export(framework::DriverClient& dialogs, const fs::path& socket, std::string_view cmd,
                  json::object args, const std::function<json::value(const json::object&)>& answer) {
  auto call = std::async(std::launch::async, [&socket, cmd = std::string(cmd), args]() -> json::object {
    auto page = framework::DriverClient::connect(socket.string());
    if (!page)
      return json::object{{"err", page.error()}};
    auto r =
        page->request(json::object{{"op", "invoke"}, {"webview", "main"}, {"cmd", cmd}, {"args", args}}, 30s);
    return r ? *r : json::object{{"err", r.error()}};
  });
  Export out;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!out.dialog && std::chrono::steady_clock::now() < end) {
    if (call.wait_for(0s) == std::future_status::ready)
      break;  // answered without a dialog
    auto notice = dialogs.next_notice(std::string("dialog"), 100ms);
    if (notice && std::string_view(notice->at("title").as_string()).starts_with("Save ")) {
      out.dialog = *notice;
      EXPECT_TRUE(dialogs.request(json::object{
          {"op", "answer_dialog"}, {"dialog", notice->at("dialog")}, {"answer", answer(*notice)}}));
    }
  }
  out.reply = call.get();
  out.reply.erase("id");
  return out;
}

TEST(FilesEndToEnd, ExportsLookupsAndOpenersOfAChatWindow) {
  SignInRig rig;
  const fs::path bin = rig.dir.path / "bin";
  fs::create_directories(bin);
  const fs::path code = recording(bin, "code");
  recording(bin, "xdg-open");
  recording(bin, "where", "case \"$1\" in code) echo '" + code.string() + "' ;; *) exit 1 ;; esac");
  rig.vars["PATH"] = bin.string() + ":/usr/bin:/bin";
  StartedWithFileSizeLimit started(rig.vars, rig.dir.path / "stderr.txt");
  Program& program = *started.program;
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  // The workbench page answers the watchdog's probes, so no dialog of its own comes in between.
  ASSERT_TRUE(driver
                  .request(json::object{
                      {"op", "answer_scripts"},
                      {"webview", "main"},
                      {"result", json::serialize(json::object{{"health", "ready"}, {"state", "complete"}})}})
                  ->contains("ok"));
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in) << rig.errors();
  ASSERT_TRUE(windows_with(driver, "main").contains("main"));
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());

  const fs::path docs = rig.dir.path / "docs";
  fs::create_directories(docs);
  const fs::path chat = docs / "chat.md";

  // Exported to the path picked in the dialog, which suggested the page's file name.
  Export saved = run_export(driver, rig.socket, "save_conversation",
                            {{"filename", "Seminar notes.md"}, {"content", "# Seminar\n\nNotes.\n"}},
                            [&](const json::object&) { return json::value(chat.string()); });
  ASSERT_TRUE(saved.dialog);
  EXPECT_EQ(saved.dialog->at("title"), "Save conversation");
  EXPECT_EQ(saved.dialog->at("options").at("defaultPath"), "Seminar notes.md");
  EXPECT_EQ(saved.reply, (json::object{{"ok", true}}));
  EXPECT_EQ(read(chat), "# Seminar\n\nNotes.\n");

  // Cancelled: false, and the file is as it was.
  Export cancelled =
      run_export(driver, rig.socket, "save_conversation", {{"filename", "chat.md"}, {"content", "replaced"}},
                 [](const json::object&) { return json::value(nullptr); });
  EXPECT_TRUE(cancelled.dialog);
  EXPECT_EQ(cancelled.reply, (json::object{{"ok", false}}));
  EXPECT_EQ(read(chat), "# Seminar\n\nNotes.\n");

  // A write that fails part-way answers the system's reason and keeps the old file whole.
  Export failed =
      run_export(driver, rig.socket, "save_conversation",
                 {{"filename", "chat.html"}, {"content", std::string(kFileSizeLimit + 4096, 'x')}},
                 [&](const json::object&) { return json::value(chat.string()); });
  EXPECT_TRUE(failed.dialog);
  EXPECT_EQ(failed.reply, (json::object{{"err", "File too large (os error 27)"}}));
  EXPECT_EQ(read(chat), "# Seminar\n\nNotes.\n");
  for (const auto& entry : fs::directory_iterator(docs))
    EXPECT_EQ(entry.path(), chat) << "no temporary file is left";

  // A name the export refuses never opens the dialog.
  Export refused =
      run_export(driver, rig.socket, "save_conversation", {{"filename", "chat.txt"}, {"content", "x"}},
                 [](const json::object&) { return json::value(nullptr); });
  EXPECT_FALSE(refused.dialog);
  EXPECT_EQ(refused.reply,
            (json::object{{"err", "Choose a Markdown, HTML or Brevaro project migration filename"}}));

  // No window is granted the image export: refused by the access check, without a dialog.
  Export image = run_export(driver, rig.socket, "save_image",
                            {{"filename", "chart.png"}, {"data", "data:image/png;base64,iVBORw0KGgo="}},
                            [&](const json::object&) { return json::value((docs / "chart.png").string()); });
  EXPECT_FALSE(image.dialog);
  EXPECT_EQ(image.reply, (json::object{{"err", "Command save_image not allowed by ACL"}}));
  EXPECT_FALSE(fs::exists(docs / "chart.png"));

  // Application lookup through the lookup program in PATH.
  EXPECT_EQ(ok_of(invoke(driver, "main", "resolve_app_path", {{"appName", "\"code\""}})).at("ok"),
            code.c_str());
  EXPECT_EQ(ok_of(invoke(driver, "main", "resolve_app_path", {{"appName", "Zed"}})).at("ok"), nullptr);
  EXPECT_EQ(ok_of(invoke(driver, "main", "check_app_exists", {{"appName", "code"}})).at("ok"), true);
  EXPECT_EQ(read(rig.dir.path / "where.record"), "code\nZed\nZed.exe\ncode\n");

  // Opening: an approved editor found by the lookup gets the path; without a name, xdg-open does.
  EXPECT_EQ(
      ok_of(invoke(driver, "main", "open_path", {{"path", chat.string()}, {"appName", "code"}})).at("ok"),
      nullptr);
  EXPECT_EQ(record_when_written(rig.dir.path / "code.record"), chat.string() + "\n");
  EXPECT_EQ(ok_of(invoke(driver, "main", "open_path", {{"path", docs.string()}})).at("ok"), nullptr);
  EXPECT_EQ(record_when_written(rig.dir.path / "xdg-open.record"), docs.string() + "\n");
  EXPECT_EQ(invoke(driver, "main", "open_path", {{"path", chat.string()}, {"appName", "sh"}}).at("err"),
            "Only approved Windows editors can open paths");

  // Copying replaces the destination.
  std::ofstream(docs / "old.md") << "old";
  EXPECT_EQ(ok_of(invoke(driver, "main", "copy_file_to",
                         {{"from", chat.string()}, {"to", (docs / "old.md").string()}}))
                .at("ok"),
            nullptr);
  EXPECT_EQ(read(docs / "old.md"), "# Seminar\n\nNotes.\n");

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value()) << rig.errors();
}

}  // namespace
