#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "framework/driver_client.hpp"
#include "framework/headless.hpp"
#include "net/url.hpp"
#include "plugins/clipboard.hpp"
#include "plugins/decorum.hpp"
#include "plugins/deep_link.hpp"
#include "plugins/dialog.hpp"
#include "plugins/notification.hpp"
#include "plugins/opener.hpp"
#include "plugins/os.hpp"
#include "plugins/process.hpp"
#include "plugins/single_instance.hpp"
#include "plugins/store.hpp"
#include "plugins/window_state.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace {

using namespace framework;
using fwtest::eventually;
namespace json = boost::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An application whose folders live in a temporary home.
struct Env {
  fwtest::TempDir home;
  std::map<std::string, std::string> vars() const {
    return {{"HOME", home.path.string()},
            {"XDG_DATA_HOME", (home.path / "data").string()},
            {"XDG_CONFIG_HOME", (home.path / "config").string()},
            {"XDG_RUNTIME_DIR", (home.path / "run").string()}};
  }
  fs::path data() const { return home.path / "data" / "test.app"; }
  fs::path config() const { return home.path / "config" / "test.app"; }
};

// The rig's settings for these tests: the view of `env`, the identifier test.app, the loop running.
testrig::Options rig(const Env& env, Context ctx = {}) {
  ctx.identifier = "test.app";
  return {.env_mode = testrig::Env::exact, .env = env.vars(), .context = std::move(ctx), .run_loop = true};
}

std::pair<bool, json::value> call(const AppHandle& app, std::string cmd, json::value args = json::object(),
                                  std::string window = "main") {
  auto p = std::make_shared<std::promise<std::pair<bool, json::value>>>();
  auto f = p->get_future();
  app.invoke(InvokeMessage{std::move(cmd), std::move(args), window, window, "http://app.localhost/"},
             InvokeResolver([p](bool ok, Json v) {
               p->set_value({ok, std::move(v)});
             }));
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return {false, "timeout"};
  return f.get();
}
std::pair<bool, json::value> ok(json::value v) {
  return {true, std::move(v)};
}
std::pair<bool, json::value> err(json::value v) {
  return {false, std::move(v)};
}

// ---------------------------------------------------------------------------------------------------
// Store

TEST(Store, NativeCodeAndPagesShareOneInstancePerFile) {
  Env env;
  AppBuilder b;
  plugins::store::Options opts;
  opts.auto_save_delay = std::chrono::milliseconds(5);
  b.plugin(std::make_shared<plugins::store::Plugin>(opts));
  testrig::App run(rig(env), std::move(b));
  auto native =
      plugins::store::get_store(run.handle, "brevaro.settings.dat", plugins::store::Protection::none);
  ASSERT_TRUE(native) << native.error();
  (*native)->set("defaultServerUrl", "http://127.0.0.1:4096");

  auto rid = call(run.handle, "plugin:store|load", {{"path", "brevaro.settings.dat"}});
  ASSERT_TRUE(rid.first) << json::serialize(rid.second);
  json::value r = rid.second;
  auto again = call(run.handle, "plugin:store|get_store", {{"path", "brevaro.settings.dat"}});
  ASSERT_TRUE(again.first);
  EXPECT_EQ(call(run.handle, "plugin:store|get", {{"rid", again.second}, {"key", "defaultServerUrl"}}),
            ok(json::array{"http://127.0.0.1:4096", true}))
      << "an open store is found again by its path";
  EXPECT_EQ(call(run.handle, "plugin:store|get", {{"rid", r}, {"key", "defaultServerUrl"}}),
            ok(json::array{"http://127.0.0.1:4096", true}));
  EXPECT_EQ(call(run.handle, "plugin:store|get", {{"rid", r}, {"key", "absent"}}),
            ok(json::array{nullptr, false}));
  EXPECT_EQ(call(run.handle, "plugin:store|set", {{"rid", r}, {"key", "wslEnabled"}, {"value", true}}),
            ok(nullptr));
  EXPECT_EQ((*native)->get("wslEnabled"), Json(true));
  EXPECT_EQ(call(run.handle, "plugin:store|length", {{"rid", r}}), ok(2));
  EXPECT_EQ(call(run.handle, "plugin:store|delete", {{"rid", r}, {"key", "wslEnabled"}}), ok(true));
  EXPECT_EQ(call(run.handle, "plugin:store|delete", {{"rid", r}, {"key", "wslEnabled"}}), ok(false));
  EXPECT_EQ(call(run.handle, "plugin:store|keys", {{"rid", r}}), ok(json::array{"defaultServerUrl"}));

  // Changes reach the file on their own shortly after.
  auto file = env.data() / "brevaro.settings.dat";
  ASSERT_TRUE(eventually([&] { return slurp(file) == R"({"defaultServerUrl":"http://127.0.0.1:4096"})"; }));
  EXPECT_EQ(call(run.handle, "plugin:store|get_store", {{"path", "other.dat"}}), ok(nullptr));
  EXPECT_EQ(call(run.handle, "plugin:store|get", {{"rid", 999}, {"key", "k"}}),
            err("resource id 999 is invalid"));
  for (std::string cmd : {"has", "reset", "values", "entries", "reload"})
    EXPECT_EQ(call(run.handle, "plugin:store|" + cmd, {{"rid", r}}),
              err(json::value("plugin:store|" + cmd + " is not supported on this platform")));
}

TEST(Store, PathsStayInsideTheDataFolderAndPrivateStoresStayNative) {
  Env env;
  AppBuilder b;
  plugins::store::Options opts;
  opts.hidden_from_pages = {"account.dat"};
  b.plugin(std::make_shared<plugins::store::Plugin>(opts));
  testrig::App run(rig(env), std::move(b));
  for (std::string bad : {"../escape.dat", "/etc/passwd", "a/../../b.dat", ""}) {
    auto r = call(run.handle, "plugin:store|load", {{"path", bad}});
    EXPECT_FALSE(r.first) << bad;
    EXPECT_EQ(r.second, json::value("store path `" + bad +
                                    "` is not allowed: it must stay inside the application data folder"));
  }
  EXPECT_FALSE(fs::exists(env.home.path / "data" / "escape.dat"));
  EXPECT_EQ(call(run.handle, "plugin:store|load", {{"path", "account.dat"}}),
            err("store path `account.dat` is not allowed: it is private to the application"));
  EXPECT_EQ(call(run.handle, "plugin:store|load", {{"path", "./account.dat"}}).first, false);
  EXPECT_TRUE(plugins::store::get_store(run.handle, "account.dat", plugins::store::Protection::owner_only))
      << "native code still reaches it";
  EXPECT_TRUE(call(run.handle, "plugin:store|load", {{"path", "ok.dat"}}).first);
}

TEST(Store, PagesNameOnlyPlainStoreFilesAndNativeCodeKeepsItsAccess) {
  using plugins::store::Protection;
  Env env;
  // A student's key file below the data folder, as the local service keeps it.
  const std::string auth = "lyceo/students/x/data/vuvuver/auth.json";
  fs::create_directories((env.data() / auth).parent_path());
  std::ofstream(env.data() / auth) << R"({"key":"k"})";
  fs::permissions(env.data() / auth, fs::perms::owner_read | fs::perms::owner_write);
  AppBuilder b;
  plugins::store::Options opts;
  opts.auto_save_delay = std::chrono::milliseconds(5);
  opts.hidden_from_pages = {"brevaro.account.dat"};
  b.plugin(std::make_shared<plugins::store::Plugin>(opts));
  testrig::App run(rig(env), std::move(b));

  const std::string escape = "it must stay inside the application data folder";
  const std::string folder = "a page may name only a store file, without a folder";
  const std::string hidden = "it is private to the application";
  struct Case {
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"brevaro.settings.dat", ""},
      {"notes.dat", ""},
      {auth, folder},
      {"lyceo/students/x/providers.json", folder},
      {"lyceo\\students\\x\\data\\vuvuver\\auth.json", folder},
      {"sub/ok.dat", folder},
      {"./notes.dat", folder},
      {"brevaro.account.dat", hidden},
      {"../x", escape},
      {"/etc/passwd", escape},
      {(env.data() / "notes.dat").string(), escape},
  };
  for (const auto& c : cases) {
    for (std::string cmd : {"load", "get_store"}) {
      auto r = call(run.handle, "plugin:store|" + cmd, {{"path", c.path}});
      if (c.refusal.empty()) {
        EXPECT_TRUE(r.first) << cmd << " " << c.path << ": " << json::serialize(r.second);
      } else {
        EXPECT_EQ(r, err(json::value("store path `" + c.path + "` is not allowed: " + c.refusal)))
            << cmd << " " << c.path;
      }
    }
  }

  // Nothing a page asked for touched the key file; native code still opens it and the private store.
  EXPECT_EQ(slurp(env.data() / auth), R"({"key":"k"})");
  EXPECT_EQ(fs::status(env.data() / auth).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto native = plugins::store::get_store(run.handle, auth, Protection::owner_only);
  ASSERT_TRUE(native) << native.error();
  EXPECT_EQ((*native)->get("key"), Json("k"));
  EXPECT_TRUE(plugins::store::get_store(run.handle, "brevaro.account.dat", Protection::owner_only));
  EXPECT_EQ(call(run.handle, "plugin:store|get_store", {{"path", auth}}),
            err(json::value("store path `" + auth + "` is not allowed: " + folder)))
      << "a store native code opened stays out of the pages' reach";
}

// Store files are the application's own: whatever mode a file had, and whatever the umask, a save
// writes it 0600; one that group or others may write, or that another user owns, is not read.
TEST(Store, ASaveWritesTheFileOwnerOnlyAndAnOpenOrForeignFileIsNotRead) {
  using plugins::store::Protection;
  Env env;
  fs::create_directories(env.data());
  const auto rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto open = rw | fs::perms::group_write | fs::perms::others_write;
  struct Case {
    std::string name;
    fs::perms before;
    Protection protection;
  };
  const std::vector<Case> cases = {
      {"shared.dat", rw_r, Protection::none},
      {"private.dat", rw, Protection::none},
      {"secret.dat", rw, Protection::owner_only},
  };
  for (const auto& c : cases) {
    std::ofstream(env.data() / c.name) << R"({"k":0})";
    fs::permissions(env.data() / c.name, c.before);
  }
  for (const std::string name : {"open.dat", "open-secret.dat", "theirs.dat"}) {
    std::ofstream(env.data() / name) << R"({"k":"planted"})";
    fs::permissions(env.data() / name, open);
  }
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::permissions(env.data() / "theirs.dat", rw);
    ASSERT_EQ(::chown((env.data() / "theirs.dat").c_str(), 12345, 12345), 0);
  }
  AppBuilder b;
  plugins::store::Options opts;
  opts.auto_save_delay = std::chrono::hours(1);
  b.plugin(std::make_shared<plugins::store::Plugin>(opts));
  testrig::App run(rig(env), std::move(b));
  const mode_t saved = ::umask(0);
  for (const auto& c : cases) {
    auto s = plugins::store::get_store(run.handle, c.name, c.protection);
    ASSERT_TRUE(s) << s.error();
    for (int i = 1; i <= 2; ++i) {
      (*s)->set("k", i);
      ASSERT_TRUE((*s)->save()) << c.name;
      EXPECT_EQ(fs::status(env.data() / c.name).permissions() & fs::perms::mask, rw) << c.name;
    }
    EXPECT_EQ(slurp(env.data() / c.name), R"({"k":2})");
  }
  ::umask(saved);
  EXPECT_FALSE(plugins::store::get_store(run.handle, "open.dat", Protection::none));
  EXPECT_FALSE(plugins::store::get_store(run.handle, "open-secret.dat", Protection::owner_only));
  if (root) {
    auto theirs = plugins::store::get_store(run.handle, "theirs.dat", Protection::none);
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().find("owned by another user"), std::string::npos) << theirs.error();
  }
  EXPECT_EQ(slurp(env.data() / "open.dat"), R"({"k":"planted"})") << "a refused file is left as it is";
}

TEST(Store, RacingSavesLeaveTheNewestContentAndAreCleanOnlyWhenItIsOnDisk) {
  fwtest::TempDir dir;
  const fs::path file = dir.path / "race.dat";
  plugins::store::Store store(file, plugins::store::Protection::none, false);
  for (int round = 0; round < 100; ++round) {
    store.set("n", round);
    std::latch start(3);
    std::vector<std::thread> savers;
    for (int i = 0; i < 2; ++i)
      savers.emplace_back([&] {
        start.arrive_and_wait();
        EXPECT_TRUE(store.save());
      });
    start.arrive_and_wait();
    store.set("m", round);
    for (auto& t : savers)
      t.join();
    const std::string current = json::serialize(json::object{{"n", round}, {"m", round}});
    if (!store.dirty()) {
      ASSERT_EQ(slurp(file), current) << "round " << round << ": a stale file is marked clean";
    }
    ASSERT_TRUE(store.save());
    ASSERT_FALSE(store.dirty());
    ASSERT_EQ(slurp(file), current) << "round " << round;
  }
}

TEST(Store, ADamagedFileIsRefusedAndKeptAndChangesAreFlushedAtExit) {
  Env env;
  fs::create_directories(env.data());
  std::ofstream(env.data() / "broken.dat") << "{not json";
  {
    AppBuilder b;
    plugins::store::Options opts;
    opts.auto_save_delay = std::chrono::hours(1);  // only the exit writes
    b.plugin(std::make_shared<plugins::store::Plugin>(opts));
    testrig::App run(rig(env), std::move(b));
    auto broken = call(run.handle, "plugin:store|load", {{"path", "broken.dat"}});
    EXPECT_EQ(broken, err("failed to load store broken.dat: the file is not a JSON object"));
    auto s = plugins::store::get_store(run.handle, "kept.dat", plugins::store::Protection::none);
    ASSERT_TRUE(s);
    (*s)->set("k", json::array{1, 2});
    run.handle.exit(0);
    EXPECT_EQ(run.wait(), 0);
  }
  EXPECT_EQ(slurp(env.data() / "broken.dat"), "{not json");
  EXPECT_EQ(slurp(env.data() / "kept.dat"), R"({"k":[1,2]})");
}

TEST(Store, AnOwnerOnlyStoreIsNeverReadThroughALinkAndIsWrittenPrivate) {
  using plugins::store::Protection;
  Env env;
  fs::create_directories(env.data());
  const fs::path elsewhere = env.home.path / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"k":1})";
  fs::create_symlink(elsewhere, env.data() / "linked.dat");
  AppBuilder b;
  plugins::store::Options opts;
  opts.auto_save_delay = std::chrono::hours(1);
  b.plugin(std::make_shared<plugins::store::Plugin>(opts));
  testrig::App run(rig(env), std::move(b));
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };

  // Refused from the first read on, not only once the store is open.
  auto linked = plugins::store::get_store(run.handle, "linked.dat", Protection::owner_only);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("failed to load store linked.dat: ")) << linked.error();
  auto plain = plugins::store::get_store(run.handle, "linked.dat", Protection::none);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ((*plain)->get("k"), Json(1)) << "an unprotected store follows the link";

  auto secret = plugins::store::get_store(run.handle, "secret.dat", Protection::owner_only);
  ASSERT_TRUE(secret) << secret.error();
  (*secret)->set("token", "t");
  ASSERT_TRUE((*secret)->save());
  EXPECT_EQ(mode(env.data() / "secret.dat"), fs::perms::owner_read | fs::perms::owner_write);

  // A store first opened unprotected and then asked for owner-only is the same one, private from then on.
  auto first = plugins::store::get_store(run.handle, "shared.dat", Protection::none);
  ASSERT_TRUE(first);
  auto again = plugins::store::get_store(run.handle, "shared.dat", Protection::owner_only);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  auto later = plugins::store::get_store(run.handle, "shared.dat", Protection::none);
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->protection(), Protection::owner_only);
  (*later)->set("k", 2);
  ASSERT_TRUE((*later)->save());
  EXPECT_EQ(mode(env.data() / "shared.dat"), fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------------------------------------------
// Window state

std::shared_ptr<plugins::window_state::Plugin> window_state_plugin() {
  plugins::window_state::Options o;
  o.flags = plugins::window_state::kSize | plugins::window_state::kPosition |
            plugins::window_state::kMaximized | plugins::window_state::kFullscreen;
  EXPECT_EQ(o.flags, 39u);
  o.denylist = {"loading", "lyceo-sign-in"};
  o.filter = [](const std::string& label) { return label != "voice-orb"; };
  return std::make_shared<plugins::window_state::Plugin>(o);
}

TEST(WindowState, RestoresTrackedWindowsOnCreateAndSavesAtExit) {
  Env env;
  {
    AppBuilder b;
    b.plugin(window_state_plugin());
    testrig::App run(rig(env), std::move(b));
    for (std::string label : {"main", "loading", "lyceo-sign-in", "voice-orb"}) {
      auto w = *run.handle.create_window(label, WebviewUrl::app("/"));
      ASSERT_TRUE(w.set_size({1000, 700}));
      ASSERT_TRUE(w.set_position({30, 40}));
    }
    ASSERT_TRUE(run.handle.get_window("main")->hide());
    ASSERT_TRUE(run.handle.get_window("main")->maximize());
    run.handle.exit(0);
    EXPECT_EQ(run.wait(), 0);
  }
  auto saved = json::parse(slurp(env.config() / ".window-state.json")).as_object();
  EXPECT_EQ(saved.size(), 1u) << json::serialize(saved);
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved["main"].as_object()["width"], 1000.0);
  EXPECT_EQ(saved["main"].as_object()["maximized"], true);

  AppBuilder b;
  b.plugin(window_state_plugin());
  testrig::App run(rig(env), std::move(b));
  auto main = *run.handle.create_window("main", WebviewUrl::app("/"));
  auto s = *main.snapshot();
  EXPECT_EQ(s.size, (Size{1000, 700}));
  EXPECT_EQ(s.position, (Position{30, 40}));
  EXPECT_TRUE(s.maximized);
  EXPECT_TRUE(s.visible) << "visibility is not part of the remembered state";
  auto loading = *run.handle.create_window("loading", WebviewUrl::app("/loading.html"));
  EXPECT_EQ(loading.snapshot()->size, kDefaultWindowSize);
  EXPECT_EQ(call(run.handle, "plugin:window-state|save_window_state", {{"flags", 39}}),
            err("plugin:window-state|save_window_state is not supported on this platform"));
}

// ---------------------------------------------------------------------------------------------------
// Single instance

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  Env env;
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  plugins::single_instance::Options first;
  first.args = std::vector<std::string>{};
  first.on_second_instance = [&](AppHandle&, std::vector<std::string> args, std::string cwd) {
    got.set_value({std::move(args), std::move(cwd)});
  };
  AppBuilder b1;
  b1.plugin(std::make_shared<plugins::single_instance::Plugin>(first));
  testrig::App run(rig(env), std::move(b1));
  auto socket = env.home.path / "run" / "test.app" / "single-instance.sock";
  struct stat st {};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  bool exited = false;
  plugins::single_instance::Options second;
  second.args = std::vector<std::string>{"vuvuver://open?x=1", "--flag"};
  second.exit_process = [&] { exited = true; };
  AppBuilder b2;
  b2.env(fwtest::env_of(env.vars()));
  b2.plugin(std::make_shared<plugins::single_instance::Plugin>(second));
  Context ctx;
  ctx.identifier = "test.app";
  auto app2 = b2.build(ctx);
  EXPECT_TRUE(exited);
  ASSERT_FALSE(app2);
  EXPECT_EQ(app2.error(), "failed to initialize plugin `single-instance`: another instance is running");

  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [args, cwd] = f.get();
  EXPECT_EQ(args, (std::vector<std::string>{"vuvuver://open?x=1", "--flag"}));
  EXPECT_EQ(cwd, fs::current_path().string());
}

TEST(SingleInstance, AStaleSocketIsReplacedAndOnlyTheSameUserIsHeard) {
  Env env;
  auto dir = env.home.path / "run" / "test.app";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  auto socket = dir / "single-instance.sock";
  {
    // A socket file left by an instance that died.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  std::atomic<int> calls{0};
  plugins::single_instance::Options o;
  o.args = std::vector<std::string>{};
  o.on_second_instance = [&](AppHandle&, std::vector<std::string>, std::string) { ++calls; };
  AppBuilder b;
  b.plugin(std::make_shared<plugins::single_instance::Plugin>(o));
  testrig::App run(rig(env), std::move(b));
  EXPECT_TRUE(plugins::single_instance::hand_over(socket, {"a"}, "/"));
  ASSERT_TRUE(eventually([&] { return calls == 1; }));

  // The peer check reads the credentials of the process at the other end, and only its user passes.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_TRUE(plugins::single_instance::peer_is_user(pair[0], ::getuid()));
  EXPECT_FALSE(plugins::single_instance::peer_is_user(pair[0], ::getuid() + 1));
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(plugins::single_instance::peer_is_user(-1, ::getuid())) << "unreadable credentials fail";

  if (::getuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0)
      std::_Exit(2);
    std::_Exit(plugins::single_instance::hand_over(socket, {"b"}, "/") ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's launch must not get through";
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 1);
}

// Whether a connection to `socket` is taken.
struct RawClientProbe {
  bool connected = false;
  explicit RawClientProbe(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
};

// The listener's end removes its socket only while the path is still its own: a later instance that
// bound the path meanwhile keeps it, and is still reached there.
TEST(SingleInstance, AListenersEndLeavesThePathToAListenerThatTookItSince) {
  Env env;
  const auto socket = env.home.path / "run" / "test.app" / "single-instance.sock";
  int later = -1;
  {
    plugins::single_instance::Options o;
    o.args = std::vector<std::string>{};
    AppBuilder b;
    b.plugin(std::make_shared<plugins::single_instance::Plugin>(o));
    testrig::App run(rig(env), std::move(b));
    ASSERT_TRUE(base::file_identity(socket));
    // Another listener takes the path while the first still runs.
    ASSERT_EQ(::unlink(socket.c_str()), 0);
    later = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    ASSERT_EQ(::bind(later, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(later, 4), 0);
  }
  const auto after = base::file_identity(socket);
  ASSERT_TRUE(after) << "the first listener's end removed the later listener's socket";
  RawClientProbe probe(socket);
  EXPECT_TRUE(probe.connected) << "the later listener is no longer reached at its path";
  ::close(later);
}

// A client connected to the listener that sends by hand.
struct RawClient {
  int fd = -1;
  explicit RawClient(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0)
      ::close(fd);
  }
  bool send(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the listener has answered or let go of this client, without waiting.
  bool released() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

TEST(SingleInstance, AHandOverHasOneDeadlineAndASlowLaunchHoldsUpNoOther) {
  Env env;
  const auto dir = env.home.path / "sock";
  std::mutex m;
  std::vector<std::vector<std::string>> received;
  plugins::single_instance::Options first;
  first.args = std::vector<std::string>{};
  first.socket_dir = dir;
  first.hand_over_timeout = std::chrono::milliseconds(300);
  first.on_second_instance = [&](AppHandle&, std::vector<std::string> args, std::string) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
  };
  AppBuilder b;
  b.plugin(std::make_shared<plugins::single_instance::Plugin>(first));
  testrig::App run(rig(env), std::move(b));
  const auto socket = dir / "single-instance.sock";

  // A launch that stalls halfway through its message does not keep the next one waiting.
  RawClient stalled(socket);
  ASSERT_GE(stalled.fd, 0);
  ASSERT_TRUE(stalled.send(R"({"args":["sta)"));
  ASSERT_TRUE(plugins::single_instance::hand_over(socket, {"quick"}, "/"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return received.size() == 1;
  }));
  EXPECT_FALSE(stalled.released()) << "the quick launch must not have waited for the stalled one";

  // A launch that dribbles its message a byte at a time, each byte well within the deadline, is let
  // go once the deadline for the whole message has passed.
  RawClient dribbling(socket);
  ASSERT_GE(dribbling.fd, 0);
  const std::string message = R"({"args":[")" + std::string(200, 'x') + R"("],"cwd":"/"})" + "\n";
  std::size_t sent = 0;
  while (sent < message.size() && !dribbling.released()) {
    (void)dribbling.send(message.substr(sent, 1));
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(sent, message.size()) << "the listener held on to a launch beyond its deadline";
  char reply[16] = {};
  EXPECT_EQ(std::string(reply, std::max<ssize_t>(0, ::recv(dribbling.fd, reply, sizeof reply, 0))),
            "invalid\n");
  EXPECT_TRUE(stalled.released());
  std::lock_guard lock(m);
  EXPECT_EQ(received, (std::vector<std::vector<std::string>>{{"quick"}}));
}

// The second launch as a process of its own: this test program again, running only this test, with
// the listener's folder in SINGLE_INSTANCE_CHILD_DIR. Elsewhere it does nothing.
TEST(SingleInstance, SecondLaunchProcess) {
  const char* dir = std::getenv("SINGLE_INSTANCE_CHILD_DIR");
  if (dir == nullptr)
    GTEST_SKIP() << "only run as the child of ASecondLaunchProcessFlushesItsOutputAndEndsAtOnce";
  std::atexit([] {
    std::fputs("exit handlers ran\n", stdout);
    std::fflush(stdout);
  });
  std::fputs("written before the hand-over\n", stdout);  // still buffered: stdout is a file here
  plugins::single_instance::Options second;
  second.args = std::vector<std::string>{"from-the-child"};
  second.socket_dir = fs::path(dir);
  AppBuilder b;
  b.plugin(std::make_shared<plugins::single_instance::Plugin>(second));
  Context ctx;
  ctx.identifier = "test.app";
  auto app = b.build(ctx);
  std::fputs("the launch went on\n", stdout);
}

TEST(SingleInstance, ASecondLaunchProcessFlushesItsOutputAndEndsAtOnce) {
  Env env;
  const auto dir = env.home.path / "sock";
  std::promise<std::vector<std::string>> got;
  plugins::single_instance::Options first;
  first.args = std::vector<std::string>{};
  first.socket_dir = dir;
  first.on_second_instance = [&](AppHandle&, std::vector<std::string> args, std::string) {
    got.set_value(std::move(args));
  };
  AppBuilder b;
  b.plugin(std::make_shared<plugins::single_instance::Plugin>(first));
  testrig::App run(rig(env), std::move(b));

  // Everything the child needs is made before it is forked.
  const auto out = env.home.path / "child.out";
  std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=SingleInstance.SecondLaunchProcess"};
  std::vector<std::string> envs{"SINGLE_INSTANCE_CHILD_DIR=" + dir.string()};
  for (char** e = environ; *e != nullptr; ++e)
    envs.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out_path = out.string();

  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the second launch died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string printed = slurp(out);
  EXPECT_NE(printed.find("written before the hand-over"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("the launch went on"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("exit handlers ran"), std::string::npos) << printed;
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::vector<std::string>{"from-the-child"});
}

TEST(SingleInstance, ALaunchOfAnotherUserThanTheListenersIsNotHeard) {
  // The listener hears only its user; here that is a user other than ours, so our own launch stands
  // for another user's, without root and without relying on the folder's mode to keep it out.
  Env env;
  std::atomic<int> calls{0};
  plugins::single_instance::Options o;
  o.args = std::vector<std::string>{};
  o.user = ::getuid() + 1;
  o.on_second_instance = [&](AppHandle&, std::vector<std::string>, std::string) { ++calls; };
  AppBuilder b;
  b.plugin(std::make_shared<plugins::single_instance::Plugin>(o));
  testrig::App run(rig(env), std::move(b));
  auto socket = env.home.path / "run" / "test.app" / "single-instance.sock";
  auto handed = plugins::single_instance::hand_over(socket, {"a"}, "/");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), "the running instance did not take the launch");
  EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------------------------------
// Deep links

TEST(DeepLink, LinksOfOurSchemesFromLaunchArgumentsAndLaterLaunches) {
  Env env;
  Context ctx;
  ctx.plugin_settings["deep-link"] = json::object{{"desktop", {{"schemes", json::array{"vuvuver"}}}}};
  AppBuilder b;
  b.plugin(
      std::make_shared<plugins::deep_link::Plugin>(std::vector<std::string>{"--x", "https://example.org"}));
  testrig::App run(rig(env, ctx), std::move(b));
  EXPECT_EQ(call(run.handle, "plugin:deep-link|get_current"), ok(nullptr));
  std::promise<json::value> event;
  run.handle.once(std::string(plugins::deep_link::kNewUrlEvent),
                  [&](const Event& e) { event.set_value(e.payload); });
  auto& links = run.handle.state<plugins::deep_link::DeepLinks>();
  std::vector<std::string> heard;
  links.on_open_url([&](const std::vector<std::string>& urls) { heard = urls; });
  auto found =
      links.handle_args({"/usr/bin/app", "VUVUVER://auth/callback?code=1", "vuvuverx://no", "vuvuver:\nbad"});
  EXPECT_EQ(found, (std::vector<std::string>{"VUVUVER://auth/callback?code=1"}));
  EXPECT_EQ(heard, found);
  EXPECT_EQ(call(run.handle, "plugin:deep-link|get_current"),
            ok(json::array{"VUVUVER://auth/callback?code=1"}));
  auto f = event.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), (json::array{"VUVUVER://auth/callback?code=1"}));
  EXPECT_TRUE(links.handle_args({"plain"}).empty());
  EXPECT_EQ(call(run.handle, "plugin:deep-link|register", {{"protocol", "x"}}).first, false);
}

// ---------------------------------------------------------------------------------------------------
// Dialogs, through the driver

TEST(Dialog, TheDriverAnswersAndWithoutADriverADialogIsDismissed) {
  Env env;
  auto socket = (env.home.path / "d.sock").string();
  auto vars = env.vars();
  vars[std::string(kDriverSocketVariable)] = socket;
  testrig::App run(testrig::Options{.env_mode = testrig::Env::exact,
                                    .env = vars,
                                    .plugins = {std::make_shared<plugins::dialog::Plugin>()},
                                    .run_loop = true});
  ASSERT_TRUE(run.handle.create_window("main", WebviewUrl::app("/")));
  auto client = DriverClient::connect(socket);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request({{"op", "subscribe"}}));
  std::thread page([&] {
    auto asked = call(run.handle, "plugin:dialog|ask",
                      {{"message", "Quit now?"}, {"title", "Brevaro"}, {"kind", "warning"}});
    EXPECT_EQ(asked, ok(true));
    auto opened =
        call(run.handle, "plugin:dialog|open", {{"options", {{"multiple", true}, {"title", "Pick"}}}});
    EXPECT_EQ(opened, ok(json::array{"/tmp/a.txt"}));
  });
  auto n = client->next_notice("dialog");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["kind"], "ask");
  EXPECT_EQ((*n)["message"], "Quit now?");
  EXPECT_EQ((*n)["options"], (json::object{{"kind", "warning"}}));
  ASSERT_TRUE(client->request({{"op", "answer_dialog"}, {"answer", true}}));
  auto n2 = client->next_notice("dialog");
  ASSERT_TRUE(n2);
  EXPECT_EQ((*n2)["title"], "Pick");
  ASSERT_TRUE(
      client->request({{"op", "answer_dialog"}, {"dialog", (*n2)["dialog"]}, {"answer", "/tmp/a.txt"}}));
  page.join();

  // An application with no driver has nobody to ask.
  Env quiet;
  AppBuilder qb;
  qb.plugin(std::make_shared<plugins::dialog::Plugin>());
  testrig::App q(rig(quiet), std::move(qb));
  EXPECT_EQ(call(q.handle, "plugin:dialog|confirm", {{"message", "Sure?"}}), ok(false));
  EXPECT_EQ(call(q.handle, "plugin:dialog|save", {{"options", json::object{}}}), ok(nullptr));
  EXPECT_EQ(call(q.handle, "plugin:dialog|message", json::object{}).first, false);
}

// A desktop whose dialogs stay open until the test answers them (or drops them unanswered).
class HeldDialogs : public Backend {
 public:
  void show_dialog(const DialogRequest& request, DialogAnswer answer) override {
    std::lock_guard lock(m);
    held.emplace_back(request, std::move(answer));
  }
  std::size_t open() {
    std::lock_guard lock(m);
    return held.size();
  }
  std::mutex m;
  std::vector<std::pair<DialogRequest, DialogAnswer>> held;
};

// A dialog awaited on the runtime holds no thread of it, however many are open; one the desktop drops
// without an answer closes. Only a path answered in a save dialog counts as chosen for saving.
TEST(Dialog, OpenDialogsHoldNoThreadAndOnlySaveAnswersAreChosenPaths) {
  Env env;
  auto backend = std::make_shared<HeldDialogs>();
  testrig::App app(testrig::Options{.env_mode = testrig::Env::exact, .env = env.vars(), .backend = backend});
  runtime::Runtime rt(runtime::Options{.workers = 1, .blocking_threads = 1});
  std::vector<runtime::JoinHandle<std::expected<Json, runtime::Closed>>> asked;
  for (const char* kind : {"open", "save", "save", "ask"})
    asked.push_back(runtime::spawn(rt, plugins::dialog::ask(app.handle, DialogRequest{.kind = kind})));
  ASSERT_TRUE(eventually([&] { return backend->open() == 4; }));
  // The one blocking thread and the one worker are free while all four wait for the user.
  auto pool = runtime::spawn(rt, [&]() -> runtime::Task<bool> {
    auto ran = co_await runtime::spawn_blocking(rt, [] { return true; });
    co_return ran&&* ran;
  });
  auto done = pool.wait();
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);

  std::vector<std::pair<DialogRequest, DialogAnswer>> held;
  {
    std::lock_guard lock(backend->m);
    held.swap(backend->held);
  }
  std::map<std::string, int> seen;
  for (auto& [request, answer] : held) {
    const int n = seen[request.kind]++;
    if (request.kind == "ask")
      continue;  // dropped unanswered below
    answer(Json("/home/student/" + request.kind + "-" + std::to_string(n) + ".md"));
    answer(Json("/home/student/twice.md"));  // a second answer is ignored
  }
  held.clear();
  std::vector<std::expected<Json, runtime::Closed>> answers;
  for (auto& a : asked) {
    auto r = a.wait();
    ASSERT_TRUE(r);
    answers.push_back(std::move(*r));
  }
  EXPECT_EQ(answers[0], Json("/home/student/open-0.md"));
  EXPECT_EQ(answers[3], std::unexpected(runtime::Closed{}));
  EXPECT_TRUE(plugins::dialog::chosen_for_saving(app.handle, "/home/student/save-0.md"));
  EXPECT_TRUE(plugins::dialog::chosen_for_saving(app.handle, "/home/student/save-1.md"));
  EXPECT_FALSE(plugins::dialog::chosen_for_saving(app.handle, "/home/student/open-0.md"));
  EXPECT_FALSE(plugins::dialog::chosen_for_saving(app.handle, "/home/student/twice.md"));
  EXPECT_FALSE(plugins::dialog::chosen_for_saving(app.handle, "/home/student/save-0.md.bak"));
  rt.shutdown();
}

// ---------------------------------------------------------------------------------------------------
// Opener

TEST(Opener, OpensThroughTheOpenerProgramOnlyWithinTheCallersScope) {
  Env env;
  auto log = env.home.path / "opened.txt";
  auto script = env.home.path / "fake-opener";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);

  plugins::opener::Options none;
  none.opener = script;
  {
    AppBuilder b;
    b.plugin(std::make_shared<plugins::opener::Plugin>(none));
    testrig::App run(rig(env), std::move(b));
    EXPECT_EQ(call(run.handle, "plugin:opener|open_url", {{"url", "https://example.org"}}),
              err("Not allowed to open url https://example.org"))
        << "no scope admits nothing";
  }
  plugins::opener::Options scoped = none;
  // Admits https pages of example.org, read as the engine reads them.
  scoped.scope_check = [](const Invoke&, std::string_view url,
                          std::optional<std::string_view> with) -> std::expected<void, std::string> {
    auto parsed = net::Url::parse(url);
    if (with || !parsed || parsed->scheme() != "https" || parsed->host() != "example.org")
      return std::unexpected(plugins::opener::not_allowed(url, with));
    return {};
  };
  AppBuilder b;
  b.plugin(std::make_shared<plugins::opener::Plugin>(scoped));
  testrig::App run(rig(env), std::move(b));
  EXPECT_EQ(call(run.handle, "plugin:opener|open_url", {{"url", "https://example.org/a b;$(id)"}}),
            ok(nullptr));
  EXPECT_EQ(call(run.handle, "plugin:opener|open_url", {{"url", "mailto:x@example.org"}}),
            err("Not allowed to open url mailto:x@example.org"));
  EXPECT_EQ(call(run.handle, "plugin:opener|open_url", {{"url", "https://example.org"}, {"with", "firefox"}}),
            err("Not allowed to open url https://example.org with firefox"));
  EXPECT_EQ(call(run.handle, "plugin:opener|open_path", {{"path", "/"}}),
            err("plugin:opener|open_path is not supported on this platform"));
  ASSERT_TRUE(eventually([&] { return slurp(log) == "https://example.org/a%20b;$(id)\n"; }))
      << "the URL reaches the program as one argument, untouched by any shell: " << slurp(log);
  // The program gets the URL the scope check judged, not the page's text, which a parser of another
  // kind would read as a visit to evil.test.
  EXPECT_EQ(call(run.handle, "plugin:opener|open_url", {{"url", "HTTPS://example.org\\@evil.test/"}}),
            ok(nullptr));
  ASSERT_TRUE(eventually([&] { return slurp(log).ends_with("\nhttps://example.org/@evil.test/\n"); }))
      << slurp(log);

  fs::create_directories(env.home.path / "folder");
  std::ofstream(env.home.path / "folder" / "report.zip") << "x";
  ASSERT_TRUE(plugins::opener::reveal_item_in_dir(run.handle, env.home.path / "folder" / "report.zip"));
  ASSERT_TRUE(eventually([&] { return slurp(log).ends_with((env.home.path / "folder").string() + "\n"); }));
  EXPECT_FALSE(plugins::opener::reveal_item_in_dir(run.handle, env.home.path / "missing"));
  EXPECT_FALSE(plugins::opener::open_url(run.handle, "--help"));
  EXPECT_EQ(*plugins::opener::resolve_program("sh"), "/usr/bin/sh");
  EXPECT_FALSE(plugins::opener::resolve_program("relative/prog"));
}

// With a driver attached the driver plays the desktop's browser: web addresses reach it, as an "open"
// notice and in the list it can ask for, and the opener program is not started. Without a driver the
// program is started as before.
TEST(Opener, WithADriverAttachedTheDriverIsTheBrowser) {
  Env env;
  auto log = env.home.path / "opened.txt";
  auto script = env.home.path / "fake-opener";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  plugins::opener::Options options;
  options.opener = script;

  auto socket = (env.home.path / "d.sock").string();
  auto vars = env.vars();
  vars[std::string(kDriverSocketVariable)] = socket;
  testrig::App run(testrig::Options{.env_mode = testrig::Env::exact,
                                    .env = vars,
                                    .plugins = {std::make_shared<plugins::opener::Plugin>(options)},
                                    .run_loop = true});
  auto client = DriverClient::connect(socket);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->request({{"op", "subscribe"}}));
  EXPECT_EQ((*client->request({{"op", "opened"}}))["ok"], json::array{});
  ASSERT_TRUE(plugins::opener::open_url(run.handle, "HTTPS://Example.org/start?a=1&b=%20"));
  auto notice = client->next_notice("open");
  ASSERT_TRUE(notice) << notice.error();
  EXPECT_EQ((*notice)["url"], "https://example.org/start?a=1&b=%20") << "the address as it was judged";
  ASSERT_TRUE(plugins::opener::open_url(run.handle, "https://example.org/second"));
  EXPECT_EQ((*client->request({{"op", "opened"}}))["ok"],
            (json::array{"https://example.org/start?a=1&b=%20", "https://example.org/second"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(log)) << "the opener program was started";

  Env quiet;
  AppBuilder b;
  b.plugin(std::make_shared<plugins::opener::Plugin>(options));
  testrig::App alone(rig(quiet), std::move(b));
  ASSERT_TRUE(plugins::opener::open_url(alone.handle, "https://example.org/third"));
  ASSERT_TRUE(eventually([&] { return slurp(log) == "https://example.org/third\n"; })) << slurp(log);
}

// A descriptor without close-on-exec at a number no one else uses.
int moved_to(int fd, int number) {
  const int moved = ::dup2(fd, number);
  ::close(fd);
  return moved;
}

// A program the opener starts keeps none of the shell's descriptors (an event loop's socket, the
// driver's listener) and never learns where the driver listens.
TEST(Opener, StartedProgramGetsNoDescriptorOrDriverVariableOfTheShell) {
  Env env;
  auto seen = env.home.path / "seen.txt";
  const int socket_fd = moved_to(::socket(AF_INET, SOCK_STREAM, 0), 500);
  const int plain_fd = moved_to(::open("/dev/null", O_RDONLY), 501);
  ASSERT_GE(socket_fd, 500);
  ASSERT_GE(plain_fd, 501);
  ::setenv("BREVARO_DRIVER_SOCKET", "/tmp/driver.sock", 1);
  auto opened = plugins::opener::spawn_detached(
      "/bin/sh", {"/bin/sh", "-c",
                  "ls /proc/self/fd > \"$0.part\"; env | grep -c BREVARO_DRIVER >> \"$0.part\"; "
                  "mv \"$0.part\" \"$0\"",
                  seen.string()});
  ::unsetenv("BREVARO_DRIVER_SOCKET");
  ::close(socket_fd);
  ::close(plain_fd);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(seen); }));
  // ls itself holds the folder it lists, as the lowest free number.
  EXPECT_EQ(slurp(seen), "0\n1\n2\n3\n0\n");
}

// ---------------------------------------------------------------------------------------------------
// The small facilities

TEST(Facilities, OsProcessNotificationClipboardAndDecorum) {
  Env env;
  AppBuilder b;
  b.plugin(std::make_shared<plugins::os::Plugin>())
      .plugin(std::make_shared<plugins::process::Plugin>())
      .plugin(std::make_shared<plugins::notification::Plugin>())
      .plugin(std::make_shared<plugins::clipboard::Plugin>())
      .plugin(std::make_shared<plugins::decorum::Plugin>());
  testrig::App run(rig(env), std::move(b));
  auto& h = run.handle;
  EXPECT_EQ(call(h, "plugin:os|os_type"), ok("linux"));
  EXPECT_EQ(call(h, "plugin:os|hostname"), err("plugin:os|hostname is not supported on this platform"));
  EXPECT_FALSE(plugins::os::version().empty());

  EXPECT_EQ(call(h, "plugin:notification|is_permission_granted"), ok(true));
  EXPECT_EQ(call(h, "plugin:notification|request_permission"), ok("granted"));
  EXPECT_EQ(
      call(h, "plugin:notification|notify", {{"options", {{"title", "Done"}, {"body", "Export finished"}}}}),
      ok(nullptr));
  auto sent = h.state<plugins::notification::Notifications>().recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].title, "Done");
  EXPECT_EQ(sent[0].body, "Export finished");

  EXPECT_EQ(call(h, "plugin:clipboard-manager|read_image"), err(json::value(plugins::clipboard::kNoImage)));
  auto& clip = h.state<plugins::clipboard::Clipboard>();
  EXPECT_FALSE(clip.write_image({2, 2, {1, 2, 3}}));
  ASSERT_TRUE(clip.write_image({1, 1, {9, 8, 7, 255}}));
  EXPECT_EQ(call(h, "plugin:clipboard-manager|read_image"),
            ok(json::object{{"width", 1}, {"height", 1}, {"rgba", json::array{9, 8, 7, 255}}}));
  clip.write_text("hello");
  EXPECT_FALSE(clip.read_image());
  EXPECT_EQ(call(h, "plugin:clipboard-manager|write_text", {{"text", "x"}}).first, false);

  EXPECT_EQ(call(h, "plugin:decorum|show_snap_overlay"), ok(nullptr));

  EXPECT_EQ(call(h, "plugin:process|exit", {{"code", 1}}).first, false);
  EXPECT_EQ(call(h, "plugin:process|restart"), ok(nullptr));
  EXPECT_EQ(run.wait(), kRestartExitCode);
}

}  // namespace
