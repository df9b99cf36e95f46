// The file commands of a signed-in chat window in the real program, through the headless driver,
// which plays both the page and the user at the save dialog: a conversation exported to the path
// picked, a cancelled dialog that writes nothing, a failed write that keeps the old file; the image
// export that no window is granted; application lookup, opening and copying against recording
// stand-in programs in a temporary PATH. A hostile page's copies (the program's own files, places the
// user never chose to save to, paths cut short at a NUL byte) are refused, and no dialog left open
// holds a thread that other commands need.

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

  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_TRUE(program.wait(20s).has_value()) << rig.errors();
}

// A call from the page in `webview` on a connection of its own, answered later (while the test plays the
// user at a dialog on its own connection).
std::future<json::object> call_in_background(const fs::path& socket, std::string webview, std::string cmd,
                                             json::object args, std::chrono::milliseconds wait = 30s) {
  return std::async(std::launch::async, [=]() -> json::object {
    auto page = framework::DriverClient::connect(socket.string());
    if (!page)
      return json::object{{"err", page.error()}};
    auto r = page->request(json::object{{"op", "invoke"}, {"webview", webview}, {"cmd", cmd}, {"args", args}},
                           wait);
    if (!r)
      return json::object{{"no answer", r.error()}};
    r->erase("id");
    return *r;
  });
}

// The dialogs that open within `wait`, up to `count`.
std::vector<json::object> dialogs_opened(framework::DriverClient& driver, std::size_t count,
                                         std::chrono::milliseconds wait = 10s) {
  std::vector<json::object> out;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (out.size() < count && std::chrono::steady_clock::now() < end)
    if (auto notice = driver.next_notice(std::string("dialog"), 100ms))
      out.push_back(*notice);
  return out;
}

bool answer_the_dialog(framework::DriverClient& driver, const json::object& dialog, json::value answer) {
  auto r = driver.request(
      json::object{{"op", "answer_dialog"}, {"dialog", dialog.at("dialog")}, {"answer", std::move(answer)}});
  return r && r->contains("ok");
}

// A signed-in chat window whose page answers the watchdog's probes, with the driver subscribed to the
// dialogs; stand-in programs in a PATH of the test's own.
struct SignedInProgram {
  SignInRig rig;
  fs::path bin = rig.dir.path / "bin";
  std::unique_ptr<Program> program;
  std::optional<framework::DriverClient> driver;

  explicit SignedInProgram(const std::vector<std::string>& standins) {
    fs::create_directories(bin);
    for (const auto& name : standins)
      recording(bin, name);
    rig.vars["PATH"] = bin.string() + ":/usr/bin:/bin";
    program = std::make_unique<Program>(rig.vars, rig.dir.path / "stderr.txt");
    auto connected = rig.at_the_gate();
    if (!connected) {
      ADD_FAILURE() << connected.error();
      return;
    }
    driver.emplace(std::move(*connected));
    EXPECT_TRUE(driver
                    ->request(json::object{{"op", "answer_scripts"},
                                           {"webview", "main"},
                                           {"result", json::serialize(json::object{{"health", "ready"},
                                                                                   {"state", "complete"}})}})
                    ->contains("ok"));
    const json::object signed_in = rig.sign_in(*driver, "lyceo-sign-in", "alice_01", "correct horse");
    EXPECT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in) << rig.errors();
    EXPECT_TRUE(windows_with(*driver, "main").contains("main"));
    EXPECT_TRUE(ok_of(driver->request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  }
  bool ready() const { return driver.has_value(); }
  void quit() {
    (void)driver->request(json::object{{"op", "quit"}});
    EXPECT_TRUE(program->wait(20s).has_value()) << rig.errors();
  }
};

// What a hostile page in the chat window tried through `copy_file_to`: reading the program's own
// files back (the account store, a student's credentials), replacing the user's shell start-up file
// or a program on PATH with a file it wrote, and cutting a destination short at a NUL byte. Only a
// copy of the user's own file to a place the user picked in a save dialog goes through.
TEST(FilesEndToEnd, ACopyGoesOnlyWhereTheUserSavedAndNeverFromTheProgramsOwnFiles) {
  SignedInProgram p({"code", "xdg-open", "wsl"});
  ASSERT_TRUE(p.ready());
  auto& driver = *p.driver;
  const fs::path data = p.rig.dir.path / "data" / "ai.kelmora.lyceo";
  std::optional<fs::path> account_store;
  std::optional<fs::path> student_data;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.path().filename() == "brevaro.account.dat")
      account_store = entry.path();
    if (entry.is_directory() && entry.path().filename() == "data" && !student_data)
      student_data = entry.path();
  }
  ASSERT_TRUE(account_store) << "the sign-in wrote the account store under " << data;
  ASSERT_TRUE(student_data) << "the sign-in made the student's folders under " << data;
  fs::create_directories(*student_data / "vuvuver");
  std::ofstream(*student_data / "vuvuver" / "auth.json") << R"({"openai":{"type":"oauth"}})";
  // A file the page wrote through its stores.
  const fs::path page_store = data / "evil.json";
  std::ofstream(page_store) << "#!/bin/sh\necho pwned\n";
  const fs::path home = p.rig.dir.path / "home";
  fs::create_directories(home);
  std::ofstream(home / ".bashrc") << "# mine\n";
  const fs::path docs = p.rig.dir.path / "docs";
  fs::create_directories(docs);
  std::ofstream(docs / "chat.md") << "# Seminar\n";
  std::ofstream(docs / "keep.txt") << "kept";
  const std::string code_before = read(p.bin / "code");

  auto copy = [&](const std::string& from, const std::string& to) {
    return invoke(driver, "main", "copy_file_to", {{"from", from}, {"to", to}});
  };
  const json::object not_chosen{
      {"err", "Failed to copy file: The destination was not chosen in a save dialog"}};
  auto without_id = [](json::object o) {
    o.erase("id");
    return o;
  };
  // Read back next to the page's stores, or written over what the user's shell runs: never chosen.
  EXPECT_EQ(without_id(copy(account_store->string(), (data / "copied.json").string())), not_chosen);
  EXPECT_EQ(without_id(
                copy((*student_data / "vuvuver" / "auth.json").string(), (data / "auth-copy.json").string())),
            not_chosen);
  EXPECT_FALSE(fs::exists(data / "copied.json"));
  EXPECT_FALSE(fs::exists(data / "auth-copy.json"));
  EXPECT_EQ(without_id(copy(page_store.string(), (home / ".bashrc").string())), not_chosen);
  EXPECT_EQ(without_id(copy(page_store.string(), (p.bin / "code").string())), not_chosen);
  EXPECT_EQ(read(home / ".bashrc"), "# mine\n");
  EXPECT_EQ(read(p.bin / "code"), code_before);

  // The user picks a place in the page's save dialog: the page's own file may go there, the
  // program's files may not.
  auto saved = call_in_background(p.rig.socket, "main", "plugin:dialog|save",
                                  {{"options", {{"title", "Save a copy"}, {"defaultPath", "copy.md"}}}});
  auto asked = dialogs_opened(driver, 1);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].at("title"), "Save a copy");
  ASSERT_TRUE(answer_the_dialog(driver, asked[0], json::value((docs / "copy.md").string())));
  EXPECT_EQ(saved.get(), (json::object{{"ok", (docs / "copy.md").string()}}));
  for (const fs::path& own : {*account_store, *student_data / "vuvuver" / "auth.json"})
    EXPECT_EQ(without_id(copy(own.string(), (docs / "copy.md").string())),
              (json::object{{"err", "Failed to copy file: The source is one of the program's own files"}}));
  EXPECT_FALSE(fs::exists(docs / "copy.md"));
  EXPECT_EQ(without_id(copy((docs / "chat.md").string(), (docs / "copy.md").string())),
            (json::object{{"ok", nullptr}}));
  EXPECT_EQ(read(docs / "copy.md"), "# Seminar\n");
  // The choice served that one copy: the page cannot write there again, nor copy the program's own
  // environment there (it says it is a file of 0 bytes) with a new choice.
  EXPECT_EQ(without_id(copy(page_store.string(), (docs / "copy.md").string())), not_chosen);
  auto user_saves = [&](const fs::path& place) {
    auto answered =
        call_in_background(p.rig.socket, "main", "plugin:dialog|save", {{"options", {{"title", "Save"}}}});
    auto dialogs = dialogs_opened(driver, 1);
    ASSERT_EQ(dialogs.size(), 1u);
    ASSERT_TRUE(answer_the_dialog(driver, dialogs[0], json::value(place.string())));
    EXPECT_EQ(answered.get(), (json::object{{"ok", place.string()}}));
  };
  user_saves(docs / "copy.md");
  for (const char* made_up : {"/proc/self/environ", "/proc/self/cmdline"})
    EXPECT_EQ(without_id(copy(made_up, (docs / "copy.md").string())),
              (json::object{{"err", "Failed to copy file: The source is not a regular file"}}));
  EXPECT_EQ(read(docs / "copy.md"), "# Seminar\n");

  // A save dialog answered with a place among the program's own files: the page's outside file would
  // become one of its stores there, and is refused whatever the dialog said.
  std::ofstream(docs / "outside.json") << R"({"planted":true})";
  for (const fs::path& place : {data / "planted.json", *student_data / "planted.json"}) {
    user_saves(place);
    EXPECT_EQ(
        without_id(copy((docs / "outside.json").string(), place.string())),
        (json::object{{"err", "Failed to copy file: The destination is among the program's own files"}}));
    EXPECT_FALSE(fs::exists(place));
  }

  // "keep.txt\0.bak" would be keep.txt to the system, even where keep.txt was chosen.
  auto kept =
      call_in_background(p.rig.socket, "main", "plugin:dialog|save", {{"options", {{"title", "Save"}}}});
  asked = dialogs_opened(driver, 1);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(answer_the_dialog(driver, asked[0], json::value((docs / "keep.txt").string())));
  EXPECT_TRUE(kept.get().contains("ok"));
  const std::string nul(1, '\0');
  EXPECT_EQ(without_id(copy((docs / "chat.md").string(), (docs / "keep.txt").string() + nul + ".bak")),
            (json::object{{"err", "Failed to copy file: The path contains a NUL character"}}));
  EXPECT_EQ(read(docs / "keep.txt"), "kept");

  // The other path commands refuse the same, and the converter never takes a path as an option or
  // as another user's home.
  EXPECT_EQ(err(driver, "main", "open_path", {{"path", (docs / "chat.md").string() + nul + ".sh"}}),
            "Failed to open path: The path contains a NUL character");
  EXPECT_EQ(err(driver, "main", "reveal_path", {{"path", (docs / "chat.md").string() + nul}}),
            "Failed to reveal path: The path contains a NUL character");
  EXPECT_EQ(err(driver, "main", "wsl_path", {{"path", "/mnt/c" + nul + "x"}}),
            "The path contains a NUL character");
  // The lookups find no program by such a name, even where the part before the byte exists.
  EXPECT_EQ(ok_of(invoke(driver, "main", "resolve_app_path",
                         {{"appName", (docs / "chat.md").string() + nul + "x"}}))
                .at("ok"),
            nullptr);
  EXPECT_EQ(ok_of(invoke(driver, "main", "check_app_exists",
                         {{"appName", (docs / "chat.md").string() + nul + "x"}}))
                .at("ok"),
            false);
  EXPECT_EQ(err(driver, "main", "wsl_path", {{"path", "--help"}}), "A path cannot begin with \"-\"");
  EXPECT_EQ(err(driver, "main", "wsl_path", {{"path", "~root/.ssh"}}),
            "Only '~' and '~/' WSL home paths are supported");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(p.rig.dir.path / "xdg-open.record"));
  EXPECT_FALSE(fs::exists(p.rig.dir.path / "wsl.record"));

  p.quit();
}

// The user may leave any number of dialogs open: none holds a thread, so the commands that run on the
// blocking pool still answer while four pet-folder pickers and four save dialogs wait for the user.
TEST(FilesEndToEnd, OpenDialogsHoldNoThread) {
  SignedInProgram p({});
  ASSERT_TRUE(p.ready());
  auto& driver = *p.driver;
  // The commands that run on the blocking pool answer (well within 10 s) while the dialogs are open.
  auto pool_answers = [&] {
    auto openers =
        call_in_background(p.rig.socket, "main", "list_openers", {{"path", p.rig.dir.path.string()}}, 10s);
    auto history = call_in_background(p.rig.socket, "main", "computer_history_status", {}, 10s);
    EXPECT_EQ(openers.get(), (json::object{{"ok", json::array{}}}));
    EXPECT_FALSE(history.get().contains("no answer"));
  };
  std::vector<std::future<json::object>> pickers, saves;
  for (int i = 0; i < 4; ++i)
    pickers.push_back(call_in_background(p.rig.socket, "main", "companion_pick_assets", {}));
  auto asked = dialogs_opened(driver, 4);
  ASSERT_EQ(asked.size(), 4u);
  pool_answers();

  for (int i = 0; i < 4; ++i)
    saves.push_back(
        call_in_background(p.rig.socket, "main", "save_conversation",
                           {{"filename", "notes-" + std::to_string(i) + ".md"}, {"content", "x"}}));
  auto more = dialogs_opened(driver, 4);
  EXPECT_EQ(more.size(), 4u);
  pool_answers();

  asked.insert(asked.end(), more.begin(), more.end());
  for (const auto& dialog : asked)
    EXPECT_TRUE(answer_the_dialog(driver, dialog, nullptr));
  for (auto& picker : pickers)
    EXPECT_EQ(picker.get(), (json::object{{"ok", nullptr}}));
  for (auto& save : saves)
    EXPECT_EQ(save.get(), (json::object{{"ok", false}}));
  p.quit();
}

}  // namespace
