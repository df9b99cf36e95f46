#include "os/credential_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/ci.hpp"

namespace {

namespace fs = std::filesystem;
namespace creds = os::credentials;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "credential-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The entry files in a store folder (the key file is not one).
std::set<fs::path> entry_files(const fs::path& folder) {
  std::set<fs::path> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    if (item.path().extension() == ".entry")
      out.insert(item.path());
  }
  return out;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class FileStoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path folder = temp.path / "config" / "credentials";
  std::shared_ptr<const creds::Store> store = creds::file_store(folder);

  creds::Entry entry(std::string_view service = "app.lyceo-session", std::string_view user = "student",
                     creds::StoreOptions options = {}) {
    auto opened = creds::open_entry(store, service, user, options);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(*opened);
  }

  // The one entry file `e` writes, found by writing it.
  fs::path file_of(const creds::Entry& e) {
    const auto before = entry_files(folder);
    EXPECT_TRUE(e.write_secret("probe").has_value());
    for (const auto& path : entry_files(folder)) {
      if (!before.contains(path))
        return path;
    }
    ADD_FAILURE() << "the entry made no file of its own";
    return {};
  }
};

TEST_F(FileStoreTest, WritesReadsReplacesAndDeletes) {
  auto e = entry();
  auto missing = e.read_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, creds::ErrorKind::no_entry);

  ASSERT_TRUE(e.write_secret("first secret"));
  ASSERT_TRUE(e.write_secret("second secret"));
  auto read = e.read_secret();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->expose(), "second secret");
  EXPECT_EQ(entry_files(folder).size(), 1u);

  // A second opening of the same pair is the same entry; another user is another.
  EXPECT_EQ(entry().read_secret()->expose(), "second secret");
  EXPECT_EQ(entry("app.lyceo-session", "teacher").read_secret().error().kind, creds::ErrorKind::no_entry);

  ASSERT_TRUE(e.remove());
  EXPECT_EQ(e.read_secret().error().kind, creds::ErrorKind::no_entry);
  auto again = e.remove();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, creds::ErrorKind::no_entry);
  EXPECT_TRUE(entry_files(folder).empty());
}

TEST_F(FileStoreTest, KeepsOwnerOnlyModesAndNoSecretInTheClear) {
  auto e = entry();
  ASSERT_TRUE(e.write_secret("token-in-the-file"));
  EXPECT_EQ(mode_of(folder), 0700u);
  const auto files = entry_files(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(*files.begin()), 0600u);
  EXPECT_EQ(read_file(*files.begin()).find("token-in-the-file"), std::string::npos);
  for (const auto& item : fs::directory_iterator(folder))
    EXPECT_EQ(mode_of(item.path()), 0600u) << item.path();

  // A folder that others were let into is made private again before it is used.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  EXPECT_EQ(e.read_secret()->expose(), "token-in-the-file");
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST_F(FileStoreTest, RefusesLinksAndOtherKindsAtTheEntry) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& file, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"symbolic link to a file",
       [](const fs::path& file, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "not ours";
         fs::create_symlink(elsewhere, file);
       }},
      {"dangling symbolic link",
       [](const fs::path& file, const fs::path& elsewhere) { fs::create_symlink(elsewhere, file); }},
      {"folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
      {"FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = entry("service", "user-" + std::to_string(index++));
    const fs::path file = file_of(e);
    const fs::path elsewhere = temp.path / ("elsewhere-" + std::to_string(index));
    fs::remove(file);
    c.plant(file, elsewhere);

    auto read = e.read_secret();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, creds::ErrorKind::failed);
    auto written = e.write_secret("secret");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, creds::ErrorKind::failed);
    auto removed = e.remove();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, creds::ErrorKind::failed);

    // What was planted is left as it was, and nothing was written through it.
    std::error_code ec;
    EXPECT_TRUE(fs::symlink_status(file, ec).type() != fs::file_type::not_found);
    if (fs::exists(elsewhere, ec))
      EXPECT_EQ(read_file(elsewhere), "not ours");
    else
      EXPECT_FALSE(fs::exists(elsewhere, ec));
  }
}

TEST_F(FileStoreTest, RefusesAFolderThatIsALinkOrNoFolder) {
  const fs::path real = temp.path / "real";
  fs::create_directory(real);
  const fs::path linked = temp.path / "linked";
  fs::create_symlink(real, linked);
  const fs::path plain = temp.path / "plain";
  std::ofstream(plain) << "x";

  for (const fs::path& where : {linked, plain}) {
    SCOPED_TRACE(where.string());
    auto opened = creds::open_entry(creds::file_store(where), "service", "student");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
  }
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(FileStoreTest, TellsADamagedOrMovedEntryFromAMissingOne) {
  auto a = entry("service", "a");
  auto b = entry("service", "b");
  const fs::path file_a = file_of(a);
  const fs::path file_b = file_of(b);
  ASSERT_TRUE(a.write_secret("secret of a"));

  // A file copied over another entry's does not open as that entry.
  fs::copy_file(file_a, file_b, fs::copy_options::overwrite_existing);
  auto moved = b.read_secret();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, creds::ErrorKind::failed);

  std::ofstream(file_a, std::ios::trunc) << "damaged";
  auto damaged = a.read_secret();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, creds::ErrorKind::failed);

  // Writing again mends the entry.
  ASSERT_TRUE(a.write_secret("mended"));
  EXPECT_EQ(a.read_secret()->expose(), "mended");
}

TEST_F(FileStoreTest, RefusesSecretsOverTheSizeLimitAndKeepsTheOldOne) {
  auto e = entry("service", "student", {.max_secret = 16});
  ASSERT_TRUE(e.write_secret(std::string(16, 'x')));
  auto refused = e.write_secret(std::string(17, 'y'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, creds::ErrorKind::failed);
  EXPECT_EQ(refused.error().message.find("yyy"), std::string::npos);
  EXPECT_EQ(e.read_secret()->expose(), std::string(16, 'x'));

  // Without a limit of its own the store still takes no more than its maximum.
  auto unlimited = entry("service", "other");
  EXPECT_TRUE(unlimited.write_secret(std::string(creds::max_secret_bytes, 'z')));
  EXPECT_FALSE(unlimited.write_secret(std::string(creds::max_secret_bytes + 1, 'z')));
  EXPECT_EQ(unlimited.read_secret()->size(), creds::max_secret_bytes);
}

TEST_F(FileStoreTest, OddServiceAndUserNamesStayInsideTheFolder) {
  const std::pair<std::string, std::string> pairs[] = {
      {"../../escaped", "student"},
      {"/etc/passwd", "student"},
      {"a/b", "c"},
      {"..", ".."},
      {"service", "../user"},
      {"line\nbreak", "tab\tuser"},
      {std::string(5000, 's'), std::string(5000, 'u')},
      // The same characters split differently are different entries.
      {"ab", "c"},
      {"a", "bc"},
  };
  int index = 0;
  for (const auto& [service, user] : pairs) {
    SCOPED_TRACE(service.substr(0, 20) + " / " + user.substr(0, 20));
    auto e = entry(service, user);
    ASSERT_TRUE(e.write_secret("secret " + std::to_string(index)));
    ++index;
  }
  EXPECT_EQ(entry_files(folder).size(), std::size(pairs));
  index = 0;
  for (const auto& [service, user] : pairs)
    EXPECT_EQ(entry(service, user).read_secret()->expose(), "secret " + std::to_string(index++));
  for (const auto& item : fs::recursive_directory_iterator(temp.path))
    EXPECT_TRUE(item.path().parent_path() == folder || item.path() == folder ||
                item.path() == folder.parent_path())
        << item.path();
}

TEST_F(FileStoreTest, RefusesEmptyNamesAndNulBytes) {
  const std::pair<std::string, std::string> refused[] = {{"", "student"},
                                                         {"service", ""},
                                                         {std::string("ser\0vice", 8), "student"},
                                                         {"service", std::string("a\0b", 3)}};
  for (const auto& [service, user] : refused)
    EXPECT_FALSE(creds::open_entry(store, service, user));
  EXPECT_FALSE(fs::exists(folder));
}

class DefaultStoreTest : public ::testing::Test {
 protected:
  void TearDown() override { creds::set_default_store(nullptr); }
  TempDir temp;
};

TEST_F(DefaultStoreTest, IsRefusedUntilConfiguredAndUsesTheFallbackWithoutABus) {
  creds::set_default_store(nullptr);
  auto unset = creds::open_entry("service", "student");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "the credential store is not configured");

  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  auto chosen = creds::configure_default_store(temp.path / "credentials", {.max_secret = 8});
  EXPECT_EQ(chosen->kind(), "files");
  auto e = creds::open_entry("service", "student");
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->write_secret("12345678"));
  EXPECT_FALSE(e->write_secret("123456789"));  // the default's options come with it
  EXPECT_EQ(entry_files(temp.path / "credentials").size(), 1u);
}

TEST_F(DefaultStoreTest, ABusThatNeverAnswersIsGivenUpWithinTheProbeLimit) {
  // A socket that takes connections and says nothing: the handshake would wait for ever.
  const fs::path socket_path = temp.path / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  const std::string bus_address = "unix:path=" + socket_path.string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str());
  const auto started = std::chrono::steady_clock::now();
  auto service = creds::secret_service_store({.probe_limit = 200ms});
  ASSERT_FALSE(service);
  EXPECT_NE(service.error().find("did not answer"), std::string::npos) << service.error();
  auto chosen = creds::configure_default_store(temp.path / "credentials", {}, {.probe_limit = 200ms});
  EXPECT_EQ(chosen->kind(), "files");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ::close(listener);
}

TEST_F(DefaultStoreTest, NoBusNamedMeansNoSecretService) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", value);
    auto service = creds::secret_service_store();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error(), "no session bus is named");
  }
}

// An entry knows the store a former start used: what only that one holds is moved into the store in
// use, and deleting deletes in both, so no secret stays behind in the store no longer read.
TEST_F(DefaultStoreTest, AnEntryOfAFormerStoreIsMovedAndDeletedEverywhere) {
  auto in_use = creds::file_store(temp.path / "in-use");
  auto former = creds::file_store(temp.path / "former");
  auto entry = [&](std::shared_ptr<const creds::Store> store, creds::Stores others = {}) {
    auto opened = creds::open_entry(std::move(store), "app.lyceo-session", "student", {}, std::move(others));
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  };
  const creds::Entry both = entry(in_use, {former});

  // Nothing anywhere: nothing moves, nothing to delete.
  EXPECT_EQ(both.adopt_former(), false);
  EXPECT_EQ(both.remove().error().kind, creds::ErrorKind::no_entry);

  // Only the former store holds it: it moves, and is gone from there.
  ASSERT_TRUE(entry(former).write_secret("remembered"));
  EXPECT_EQ(both.adopt_former(), true);
  EXPECT_EQ(entry(in_use).read_secret()->expose(), "remembered");
  EXPECT_EQ(entry(former).read_secret().error().kind, creds::ErrorKind::no_entry);
  EXPECT_TRUE(entry_files(temp.path / "former").empty());

  // Both hold one: the store in use keeps its own, the former copy is deleted.
  ASSERT_TRUE(entry(former).write_secret("older"));
  EXPECT_EQ(both.adopt_former(), false);
  EXPECT_EQ(entry(in_use).read_secret()->expose(), "remembered");
  EXPECT_TRUE(entry_files(temp.path / "former").empty());

  // Deleting deletes in both.
  ASSERT_TRUE(entry(former).write_secret("older"));
  EXPECT_TRUE(both.remove());
  EXPECT_TRUE(entry_files(temp.path / "in-use").empty());
  EXPECT_TRUE(entry_files(temp.path / "former").empty());
  ASSERT_TRUE(entry(former).write_secret("older"));
  EXPECT_TRUE(both.remove()) << "an entry only the former store holds is deleted too";
  EXPECT_TRUE(entry_files(temp.path / "former").empty());

  // The default store carries its former stores to every entry it opens.
  creds::set_default_store(in_use, {}, {former});
  ASSERT_TRUE(entry(former).write_secret("remembered again"));
  auto by_default = creds::open_entry("app.lyceo-session", "student");
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_EQ(by_default->adopt_former(), true);
  EXPECT_EQ(by_default->read_secret()->expose(), "remembered again");
}

// --- The Secret Service kind, against a real service on a bus of the test's own -------------------

namespace secret_service {

const fs::path kDbusDaemon = "/usr/bin/dbus-daemon";
const fs::path kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

// A child started with the given environment; its stdin and stdout are pipes we hold.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  Child(const fs::path& program, std::vector<std::string> args, const std::vector<std::string>& env) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // Nothing of ours is left open in the daemons or what they start: a test runner waits for its
    // output pipes to close.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
  }
  Child(const Child&) = delete;
  ~Child() {
    if (in >= 0)
      ::close(in);
    if (out >= 0)
      ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  void close_input() {
    ::close(in);
    in = -1;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n')
      line.push_back(c);
    return line;
  }
};

// The desktop's prompter, played by the mock one the prompt library ships for tests: it answers the
// keyring's unlock prompts as told, from a thread of its own on the test's bus.
struct MockPrompter {
  using Start = const char* (*)();
  using Stop = void (*)();
  using ExpectOk = void (*)(const char* password, const char* first_property, ...);
  using ExpectCancel = void (*)();
  using Expecting = int (*)();

  void* library = ::dlopen("libgcr-base-3.so.1", RTLD_NOW | RTLD_LOCAL);
  Start start = resolve<Start>("gcr_mock_prompter_start");
  Stop stop = resolve<Stop>("gcr_mock_prompter_stop");
  ExpectOk expect_password_ok = resolve<ExpectOk>("gcr_mock_prompter_expect_password_ok");
  ExpectCancel expect_password_cancel = resolve<ExpectCancel>("gcr_mock_prompter_expect_password_cancel");
  Expecting is_expecting = resolve<Expecting>("gcr_mock_prompter_is_expecting");

  bool loaded() const {
    return start && stop && expect_password_ok && expect_password_cancel && is_expecting;
  }

 private:
  template <class F>
  F resolve(const char* name) {
    return library ? reinterpret_cast<F>(::dlsym(library, name)) : nullptr;
  }
};

// One bus, keyring daemon and prompter for the whole suite: the process keeps the one bus connection
// it made first, which closes with its bus.
class SecretServiceTest : public ::testing::Test {
 protected:
  struct Shared {
    TempDir temp;
    std::optional<Child> bus;
    std::optional<Child> keyring;
    std::vector<std::string> base_env;
    std::string prompter_name;
    std::string address;
    std::optional<ScopedEnv> bus_env;
    MockPrompter prompter;
    bool prompter_running = false;
    std::shared_ptr<const creds::Store> store;
    std::string failure;  // why the suite cannot run
  };
  static inline Shared* shared = nullptr;

  static void SetUpTestSuite() {
    shared = new Shared;
    auto& sh = *shared;
    if (!fs::exists(kDbusDaemon) || !fs::exists(kKeyringDaemon) || !sh.prompter.loaded())
      return;
    const fs::path& root = sh.temp.path;
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    const std::vector<std::string> base_env = {
        "HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "XDG_DATA_HOME=" + (root / "home" / "data").string(), "PATH=/usr/bin:/bin"};
    // A bus that starts no services on demand: the keyring below is the only one.
    const fs::path config = root / "bus.conf";
    std::ofstream(config)
        << "<busconfig><type>session</type><listen>unix:dir=" << root.string()
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    sh.bus.emplace(
        kDbusDaemon,
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"},
        base_env);
    if (sh.bus->pid <= 0 || (sh.address = sh.bus->read_line()).empty()) {
      sh.failure = "the bus did not start";
      return;
    }
    sh.bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", sh.address.c_str());
    const char* prompter_name = sh.prompter.start();
    if (prompter_name == nullptr) {
      sh.failure = "the mock prompter did not start";
      return;
    }
    sh.prompter_running = true;
    sh.prompter_name = prompter_name;
    sh.base_env = base_env;
    if (!start_keyring(Unlocking::with_password, Prompting::mock)) {
      sh.failure = "the keyring daemon did not start";
      return;
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto found = creds::secret_service_store({.probe_limit = 2s, .call_limit = 20s})) {
        sh.store = std::move(*found);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    sh.failure = "the keyring daemon never answered";
  }
  enum class Unlocking { with_password, none };
  enum class Prompting { mock, none };

  // Starts the keyring daemon, ending the one running first. With a password on its input it makes
  // (or opens) the login keyring unlocked, as a login that unlocks it does; without, the keyring it
  // finds on disk stays locked, as an automatic login or a changed login password leaves it.
  static bool start_keyring(Unlocking unlocking, Prompting prompting) {
    auto& sh = *shared;
    if (sh.keyring) {
      sh.keyring.reset();
      // The Secret Service library keeps, for the whole process, the service it reached first, by that
      // daemon's own name on the bus; a program started after this daemon reaches the new one.
      if (void* secret = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        if (auto disconnect = reinterpret_cast<void (*)()>(::dlsym(secret, "secret_service_disconnect")))
          disconnect();
        ::dlclose(secret);
      }
    }
    std::vector<std::string> env = sh.base_env;
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + sh.address);
    // Without the mock prompter's name the daemon asks the desktop's own prompter, which this bus
    // does not have.
    if (prompting == Prompting::mock)
      env.push_back("GNOME_KEYRING_TEST_PROMPTER=" + sh.prompter_name);
    std::vector<std::string> args{"--foreground", "--components=secrets"};
    if (unlocking == Unlocking::with_password)
      args.push_back("--unlock");  // makes the login keyring (the default collection) if there is none
    sh.keyring.emplace(kKeyringDaemon, args, env);
    if (sh.keyring->pid <= 0)
      return false;
    if (unlocking == Unlocking::with_password && ::write(sh.keyring->in, kPassword, std::strlen(kPassword)) !=
                                                     static_cast<ssize_t>(std::strlen(kPassword)))
      return false;
    sh.keyring->close_input();
    return true;
  }

  // Whether the login keyring is locked, as the daemon that now owns the service's name answers; empty
  // while no daemon answers.
  static std::string login_keyring_locked() {
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + shared->address, "PATH=/usr/bin:/bin"};
    Child gdbus("/usr/bin/gdbus",
                {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets/collection/login", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"},
                env);
    return gdbus.read_line();
  }

  // Waits for the daemon started last to answer, and gives what it answers about the login keyring.
  static std::string login_keyring_locked_once_answering() {
    std::string answer;
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
      if (!(answer = login_keyring_locked()).empty())
        break;
    return answer;
  }

  static void TearDownTestSuite() {
    if (shared->prompter_running)
      shared->prompter.stop();
    delete shared;
    shared = nullptr;
  }

  void SetUp() override {
    if (!fs::exists(kDbusDaemon) || !fs::exists(kKeyringDaemon))
      LYCEO_SKIP_OR_FAIL_UNDER_CI(
          "no D-Bus daemon or keyring daemon on this machine; scripts/deps installs them (dbus-daemon, "
          "gnome-keyring)");
    if (!shared->prompter.loaded())
      LYCEO_SKIP_OR_FAIL_UNDER_CI(
          "no mock prompter (libgcr-base-3) on this machine; scripts/deps installs it with gnome-keyring");
    ASSERT_TRUE(shared->failure.empty()) << shared->failure;
    ASSERT_TRUE(shared->prompter_running)
        << "an earlier test left the keyring locked without a prompter: run this suite in its order, or "
           "one test per process";
    store = shared->store;
  }
  void TearDown() override { creds::set_default_store(nullptr); }

  // Locks the keyring through the Secret Service, as the daemon's restart at a login leaves it.
  void lock_keyring() {
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + shared->address, "PATH=/usr/bin:/bin"};
    Child gdbus("/usr/bin/gdbus",
                {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/collection/login']"},
                env);
    ASSERT_GT(gdbus.pid, 0);
    const std::string answer = gdbus.read_line();
    EXPECT_NE(answer.find("/org/freedesktop/secrets/collection/login"), std::string::npos) << answer;
  }

  static constexpr const char* kPassword = "test-password";
  TempDir temp;
  std::shared_ptr<const creds::Store> store;
};

TEST_F(SecretServiceTest, WritesReadsReplacesDeletesAndTakesOverWhatTheFilesKept) {
  EXPECT_EQ(store->kind(), "secret service");
  auto opened = creds::open_entry(store, "app.lyceo-session", "student", {.max_secret = 64});
  ASSERT_TRUE(opened) << opened.error();
  auto& e = *opened;
  auto missing = e.read_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, creds::ErrorKind::no_entry) << missing.error().message;

  ASSERT_TRUE(e.write_secret("first")) << "write";
  ASSERT_TRUE(e.write_secret(R"({"username":"alice","token":"t\"0k"})"));
  EXPECT_EQ(e.read_secret()->expose(), R"({"username":"alice","token":"t\"0k"})");
  // Other users and services are other entries.
  auto other = creds::open_entry(store, "app.lyceo-session", "teacher");
  EXPECT_EQ(other->read_secret().error().kind, creds::ErrorKind::no_entry);
  EXPECT_FALSE(e.write_secret(std::string(65, 'x')));

  ASSERT_TRUE(e.remove());
  EXPECT_EQ(e.read_secret().error().kind, creds::ErrorKind::no_entry);
  EXPECT_EQ(e.remove().error().kind, creds::ErrorKind::no_entry);

  // With the service there, start-up picks it over the files.
  auto chosen = creds::configure_default_store(temp.path / "credentials");
  EXPECT_EQ(chosen->kind(), "secret service");
  EXPECT_FALSE(fs::exists(temp.path / "credentials"));

  // A start without the service kept a secret in the files; the next start, with the service there,
  // moves it into the service, and a deletion leaves it in neither.
  // (Here, not in a test of its own: the process keeps one bus connection, which closes with the
  // first test's bus.)
  const fs::path folder = temp.path / "credentials";
  {
    auto files = creds::open_entry(creds::file_store(folder), "app.lyceo-session", "student");
    ASSERT_TRUE(files) << files.error();
    ASSERT_TRUE(files->write_secret("left in the files"));
  }
  chosen = creds::configure_default_store(folder);
  ASSERT_EQ(chosen->kind(), "secret service");
  auto next = creds::open_entry("app.lyceo-session", "student");
  ASSERT_TRUE(next) << next.error();
  auto adopted = next->adopt_former();
  ASSERT_TRUE(adopted) << adopted.error().message;
  EXPECT_TRUE(*adopted);
  EXPECT_TRUE(entry_files(folder).empty());
  auto in_service = creds::open_entry(store, "app.lyceo-session", "student");
  EXPECT_EQ(in_service->read_secret()->expose(), "left in the files");

  ASSERT_TRUE(creds::open_entry(creds::file_store(folder), "app.lyceo-session", "student")
                  ->write_secret("written again by a start without the service"));
  EXPECT_TRUE(next->remove());
  EXPECT_EQ(in_service->read_secret().error().kind, creds::ErrorKind::no_entry);
  EXPECT_TRUE(entry_files(folder).empty());
}

// At the start of a desktop session whose login did not unlock the keyring (an automatic login, a
// login password changed elsewhere), the daemon opens the keyring from its file locked, and until it is
// unlocked its entries show only part of what they were stored with. The remembered session is still
// found there, to read or to delete: its keyring is asked once to unlock, and a keyring left locked is
// a failure with the reason, never "no entry".
TEST_F(SecretServiceTest, AnEntryInAKeyringOpenedLockedAtTheStartIsFoundAndUnlockedOnce) {
  auto& prompter = shared->prompter;
  constexpr std::string_view kSession = R"({"username":"alice","token":"t0k"})";
  auto opened = creds::open_entry(store, "app.lyceo-session", "student");
  ASSERT_TRUE(opened) << opened.error();
  auto& e = *opened;
  auto never_written = creds::open_entry(store, "app.lyceo-session", "never written");
  ASSERT_TRUE(never_written) << never_written.error();
  ASSERT_TRUE(e.write_secret(kSession));
  auto failure_kind = [](const auto& result) {
    return result ? std::nullopt : std::optional<creds::ErrorKind>(result.error().kind);
  };

  enum class Call { read, remove };
  enum class Answer { password, dismissed, no_prompter };
  struct Case {
    const char* name;
    Call call;
    Answer answer;
  };
  const Case cases[] = {
      {"a read, the person giving the password", Call::read, Answer::password},
      {"a read, the person dismissing the prompt", Call::read, Answer::dismissed},
      {"a read, no prompter to show the prompt", Call::read, Answer::no_prompter},
      {"a deletion, the person dismissing the prompt", Call::remove, Answer::dismissed},
      {"a deletion, no prompter to show the prompt", Call::remove, Answer::no_prompter},
      // Last: it deletes the entry the cases before it kept.
      {"a deletion, the person giving the password", Call::remove, Answer::password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        start_keyring(Unlocking::none, c.answer == Answer::no_prompter ? Prompting::none : Prompting::mock));
    ASSERT_EQ(login_keyring_locked_once_answering(), "(<true>,)");
    if (c.answer == Answer::password)
      prompter.expect_password_ok(kPassword, nullptr);
    else if (c.answer == Answer::dismissed)
      prompter.expect_password_cancel();
    std::optional<creds::Error> failure;
    if (c.call == Call::read) {
      auto read = e.read_secret();
      if (read)
        EXPECT_EQ(read->expose(), kSession);
      else
        failure = read.error();
    } else if (auto removed = e.remove(); !removed) {
      failure = removed.error();
    }
    EXPECT_FALSE(prompter.is_expecting());
    if (c.answer == Answer::password) {
      EXPECT_FALSE(failure) << failure->message;
      EXPECT_EQ(login_keyring_locked(), "(<false>,)");
      // Unlocked now: no prompt again.
      if (c.call == Call::read) {
        auto again = e.read_secret();
        EXPECT_TRUE(again && again->expose() == kSession)
            << (again ? "another secret" : again.error().message);
      } else
        EXPECT_EQ(failure_kind(e.read_secret()), creds::ErrorKind::no_entry);
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->kind, creds::ErrorKind::failed) << failure->message;
      EXPECT_NE(failure->message.find("locked"), std::string::npos) << failure->message;
      EXPECT_EQ(login_keyring_locked(), "(<true>,)");
    }
    // An entry that was never written is no entry, and asks for no unlocking.
    EXPECT_EQ(c.call == Call::read ? failure_kind(never_written->read_secret())
                                   : failure_kind(never_written->remove()),
              creds::ErrorKind::no_entry);
  }

  // The tests after this one find the keyring unlocked, as the suite's start made it.
  ASSERT_TRUE(start_keyring(Unlocking::with_password, Prompting::mock));
  ASSERT_EQ(login_keyring_locked_once_answering(), "(<false>,)");
  EXPECT_EQ(failure_kind(e.read_secret()), creds::ErrorKind::no_entry);
}

// A locked keyring hides nothing from a read and gives nothing away: the read asks the desktop once
// to unlock it, and reads the entry once the person gave the password. A prompt the person dismisses,
// or one no prompter shows, leaves the keyring locked: a failure with the reason, never "no entry".
TEST_F(SecretServiceTest, ALockedKeyringIsUnlockedOnceOrTheReadFails) {
  auto& prompter = shared->prompter;
  auto opened = creds::open_entry(store, "app.lyceo-session", "locked");
  ASSERT_TRUE(opened) << opened.error();
  auto& e = *opened;
  ASSERT_TRUE(e.write_secret("kept while locked"));

  lock_keyring();
  prompter.expect_password_ok(kPassword, nullptr);
  auto unlocked = e.read_secret();
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  EXPECT_EQ(unlocked->expose(), "kept while locked");
  EXPECT_FALSE(prompter.is_expecting());
  // Unlocked now: no prompt again.
  EXPECT_EQ(e.read_secret()->expose(), "kept while locked");

  lock_keyring();
  prompter.expect_password_cancel();
  auto dismissed = e.read_secret();
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().kind, creds::ErrorKind::failed);
  EXPECT_NE(dismissed.error().message.find("locked"), std::string::npos) << dismissed.error().message;
  EXPECT_FALSE(prompter.is_expecting());
  // An entry that is not there is still no entry, locked or not.
  auto missing = creds::open_entry(store, "app.lyceo-session", "never written")->read_secret();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, creds::ErrorKind::no_entry) << missing.error().message;

  // Without a prompter on the bus the keyring's prompt cannot be shown. (Last: from here on the
  // keyring stays locked, as no prompter will come back under the name it knows.)
  prompter.stop();
  shared->prompter_running = false;
  auto unanswered = e.read_secret();
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind, creds::ErrorKind::failed) << unanswered.error().message;
  std::printf("without a prompter: %s\n", unanswered.error().message.c_str());
}

}  // namespace secret_service

}  // namespace
