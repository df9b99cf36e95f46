// The diagnostics archive: log selection, child programs, the report and the archive read back.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <zip.h>
#include <boost/json.hpp>

#include "logging/diagnostics.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using diagnostics::Candidate;
using diagnostics::is_desktop_log;
using logging_test::read_file;
using logging_test::TempDir;
using logging_test::write_file;

TEST(IsDesktopLog, NameExtensionAndKind) {
  struct Case {
    std::string name;
    bool directory, symlink, selected;
  };
  const Case cases[] = {
      {"zuduvodazad-desktop_2026-12-14_18-09-10.log", false, false, true},
      {"zuduvodazad-desktop_.log", false, false, true},
      {"zuduvodazad-desktop_any other words.log", false, false, true},
      {"zuduvodazad-desktop_x.old.log", false, false, true},
      {"zuduvodazad-desktop_2026-12-14_18-09-10.log", true, false, false},
      {"zuduvodazad-desktop_2026-12-14_18-09-10.log", false, true, false},
      {"zuduvodazad-desktop_x.LOG", false, false, false},
      {"zuduvodazad-desktop_x.Log", false, false, false},
      {"zuduvodazad-desktop_x.log.1", false, false, false},
      {"zuduvodazad-desktop_x.logs", false, false, false},
      {"zuduvodazad-desktop_x.", false, false, false},
      {"zuduvodazad-desktop_x", false, false, false},
      {"Zuduvodazad-desktop_x.log", false, false, false},
      {"zuduvodazad-desktop.x.log", false, false, false},
      {"zuduvodazad-desktop-x.log", false, false, false},
      {"zuduvodazad.log", false, false, false},
      {".log", false, false, false},
      {"..", false, false, false},
      {"zuduvodazad-desktop_\xff\xfe.log", false, false, true},
      {"zuduvo\xff"
       "dazad-desktop_x.log",
       false, false, false},
  };
  for (const auto& c : cases) {
    Candidate candidate{fs::path("/logs") / c.name, c.directory, c.symlink, {}};
    EXPECT_EQ(is_desktop_log(candidate), c.selected)
        << c.name << " dir=" << c.directory << " link=" << c.symlink;
  }
  EXPECT_FALSE(is_desktop_log({fs::path("/logs/zuduvodazad-desktop_x.log/.."), false, false, {}}));
}

boost::json::value json(const boost::json::object& o) {
  return boost::json::value(o);
}

TEST(CommandOutput, RecordsOfProgramsThatRanFailedOrHung) {
  using diagnostics::command_output;
  auto ran =
      command_output({"/bin/sh", {"-c", "printf '  out\\n\\n'; printf '\\terr \\377\\n' >&2; exit 3"}});
  EXPECT_EQ(json(ran), boost::json::parse(R"({"stderr":"err \uFFFD","stdout":"out","success":false})"));
  // Members in the record's order.
  EXPECT_EQ(ran.begin()->key(), "stderr");
  EXPECT_EQ(std::prev(ran.end())->key(), "success");

  auto ok = command_output(
      {"/bin/sh", {"-c", "echo $BREVARO_DIAGNOSTICS_SOURCE"}, {{"BREVARO_DIAGNOSTICS_SOURCE", "/x y"}}});
  EXPECT_EQ(json(ok), boost::json::parse(R"({"stderr":"","stdout":"/x y","success":true})"));
  EXPECT_EQ(std::getenv("BREVARO_DIAGNOSTICS_SOURCE"), nullptr);  // for the child only

  EXPECT_EQ(json(command_output({"/no/such/program", {}})),
            boost::json::parse(R"({"error":"No such file or directory"})"));
  EXPECT_EQ(json(command_output({"relative-name", {}})),
            boost::json::parse(R"({"error":"No such file or directory"})"));

  auto start = std::chrono::steady_clock::now();
  auto hung = command_output({"/bin/sleep", {"30"}, {}, std::chrono::milliseconds(200)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(json(hung), boost::json::parse(R"({"error":"/bin/sleep did not finish within 0.2 s"})"));
}

// A descriptor without close-on-exec at a number no one else uses.
int moved_to(int fd, int number) {
  const int moved = ::dup2(fd, number);
  ::close(fd);
  return moved;
}

// A helper keeps none of the shell's descriptors and never learns where the driver listens.
TEST(CommandOutput, HelperGetsNoDescriptorOrDriverVariableOfTheShell) {
  const int socket_fd = moved_to(::socket(AF_INET, SOCK_STREAM, 0), 500);
  const int plain_fd = moved_to(::open("/dev/null", O_RDONLY), 501);
  ASSERT_GE(socket_fd, 500);
  ASSERT_GE(plain_fd, 501);
  ::setenv("BREVARO_DRIVER_SOCKET", "/tmp/driver.sock", 1);
  auto seen = diagnostics::command_output(
      {"/bin/sh", {"-c", "ls /proc/self/fd; env | grep -c BREVARO_DRIVER; exit 0"}});
  ::unsetenv("BREVARO_DRIVER_SOCKET");
  ::close(socket_fd);
  ::close(plain_fd);
  // ls itself holds the folder it lists, as the lowest free number.
  EXPECT_EQ(json(seen), boost::json::parse(R"({"stderr":"","stdout":"0\n1\n2\n3\n0","success":true})"));
}

struct ZipEntry {
  std::string name;
  std::string content;
  bool operator==(const ZipEntry&) const = default;
};

std::vector<ZipEntry> read_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << path;
  std::vector<ZipEntry> out;
  if (!z)
    return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, content.data(), st.size);
      zip_fclose(f);
    }
    out.push_back({st.name, content});
  }
  zip_close(z);
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "bin");
    write_file(sidecar_, std::string(1234, 's'));
    using namespace std::chrono;
    base::WallTime t{sys_days{year{2026} / 12 / 14} + hours(18) + minutes(9) + seconds(10) +
                     nanoseconds(123456789)};
    clock_ = std::make_shared<base::ManualClock>(t);
    context_.log_dir = [this]() -> std::expected<fs::path, std::string> { return logs_; };
    context_.desktop_dir = [this]() -> std::expected<fs::path, std::string> { return root_ / "Desktop"; };
    context_.sidecar_program_path = [this] { return sidecar_; };
    context_.reveal = [this](const fs::path& p) -> std::expected<void, std::string> {
      revealed_.push_back(p);
      return {};
    };
    context_.version = "3.3.4";
    context_.console = "https://app.kelmora.test";
    context_.temp_root = root_ / "tmp";
    context_.os_version = {"/bin/echo", {"Linux 6.1.0 test"}};
    context_.clock = clock_;
  }

  void add_log(const std::string& name, int minutes_ago, const std::string& content = "") {
    fs::create_directories(logs_);
    write_file(logs_ / name, content.empty() ? name + " lines\n" : content);
    logging_test::set_mtime(logs_ / name, now_ - std::chrono::minutes(minutes_ago));
  }

  fs::path archive() const { return root_ / "Desktop" / "brevaro-diagnostics-20261214-180910-123456789.zip"; }

  std::string report_with(const std::string& errors, const std::string& sidecar_extra = "") const {
    std::string sidecar_block = sidecar_extra.empty() ? R"(    "error": null,
    "executable": true,
)"
                                                      : sidecar_extra;
    std::string size = sidecar_extra.empty() ? "1234" : "null";
    return R"({
  "build_id": "unknown",
  "bundle_id": "ai.kelmora.lyceo",
  "channel": "stable",
  "commit": "unknown",
  "console": "https://app.kelmora.test",
  "cpu_arch": "x86_64",
  "errors": )" +
           errors + R"(,
  "os": "linux",
  "os_version": {
    "stderr": "",
    "stdout": "Linux 6.1.0 test",
    "success": true
  },
  "rosetta_translated": false,
  "sidecar": {
)" + sidecar_block +
           R"(    "logs": "desktop/zuduvodazad-desktop_*.log",
    "logs_description": "Live sidecar stderr is captured in the desktop logs. Standalone CLI log files are not collected.",
    "path": ")" +
           sidecar_.string() + R"(",
    "size": )" +
           size + R"(
  },
  "version": "3.3.4"
})";
  }

  void expect_no_working_folder() { EXPECT_TRUE(fs::is_empty(root_ / "tmp")); }

  TempDir dir_;
  fs::path root_ = dir_.path();
  fs::path logs_ = root_ / "logs";
  fs::path sidecar_ = root_ / "bin" / "diroziriduz-oza";
  base::WallTime now_ = std::chrono::system_clock::now();
  std::shared_ptr<base::ManualClock> clock_;
  diagnostics::Context context_;
  std::vector<fs::path> revealed_;
};

TEST_F(Export, CopiesTheThreeNewestDesktopLogsBesideTheReport) {
  add_log("zuduvodazad-desktop_1.log", 50);
  add_log("zuduvodazad-desktop_2.log", 40);
  add_log("zuduvodazad-desktop_3.log", 30);
  add_log("zuduvodazad-desktop_4.log", 20);
  add_log("zuduvodazad-desktop_5.log", 20);  // same time as _4: the greater path first
  add_log("zuduvodazad-desktop_new.txt", 0);
  add_log("other_new.log", 0);
  fs::create_directory(logs_ / "zuduvodazad-desktop_dir.log");
  fs::create_symlink(logs_ / "zuduvodazad-desktop_1.log", logs_ / "zuduvodazad-desktop_link.log");

  auto answer = diagnostics::export_archive(context_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, archive().string());
  ASSERT_EQ(revealed_.size(), 1u);
  EXPECT_EQ(revealed_[0], fs::canonical(archive()));
  std::vector<ZipEntry> expected{
      {"desktop/", ""},
      {"desktop/zuduvodazad-desktop_3.log", "zuduvodazad-desktop_3.log lines\n"},
      {"desktop/zuduvodazad-desktop_4.log", "zuduvodazad-desktop_4.log lines\n"},
      {"desktop/zuduvodazad-desktop_5.log", "zuduvodazad-desktop_5.log lines\n"},
      {"report.json", report_with("[]")},
  };
  EXPECT_EQ(read_zip(archive()), expected);
  expect_no_working_folder();
}

TEST_F(Export, TheReportTheCopiesAndTheArchiveAreOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  add_log("zuduvodazad-desktop_old.log", 10);
  ::chmod((logs_ / "zuduvodazad-desktop_old.log").c_str(), 0644);  // written by an earlier version
  std::map<std::string, unsigned> seen;
  context_.archive = [&](const fs::path& work, const fs::path& zip) {
    for (const auto& e : fs::recursive_directory_iterator(work))
      seen[e.path().lexically_relative(work).generic_string()] = mode(e.path());
    return diagnostics::zip_directory(work, zip);
  };
  // The desktop folder is made for the archive when there is none.
  context_.desktop_dir = [this]() -> std::expected<fs::path, std::string> {
    return root_ / "new" / "Desktop";
  };
  auto answer = diagnostics::export_archive(context_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(seen,
            (std::map<std::string, unsigned>{
                {"desktop", 0700}, {"desktop/zuduvodazad-desktop_old.log", 0600}, {"report.json", 0600}}));
  EXPECT_EQ(mode(*answer), 0600u);
  EXPECT_EQ(mode(root_ / "new"), 0700u);
  EXPECT_EQ(mode(root_ / "new" / "Desktop"), 0700u);
  EXPECT_EQ(read_zip(*answer).size(), 3u);
  // Nothing but the archive is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "new" / "Desktop"), fs::directory_iterator()), 1);
}

TEST_F(Export, WhatTheLogStepMeetsGoesIntoErrorsAndTheArchiveIsStillMade) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string errors;
    std::vector<std::string> entries;
  };
  const fs::path fifo = logs_ / "zuduvodazad-desktop_b.log";
  const Case cases[] = {
      {"missing log folder", [] {}, "[]", {"report.json"}},
      {"no desktop logs", [&] { add_log("other.log", 1); }, "[]", {"desktop/", "report.json"}},
      {"unresolvable folder",
       [&] {
         context_.log_dir = []() -> std::expected<fs::path, std::string> {
           return std::unexpected("unknown path");
         };
       },
       "[\n    \"desktop: unknown path\"\n  ]",
       {"report.json"}},
      {"folder is a file",
       [&] { write_file(logs_, "x"); },
       "[\n    \"desktop: " + logs_.string() + ": Not a directory\"\n  ]",
       {"report.json"}},
      {"second copy fails",
       [&] {
         add_log("zuduvodazad-desktop_a.log", 1);
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         logging_test::set_mtime(fifo, now_ - std::chrono::minutes(2));
         add_log("zuduvodazad-desktop_c.log", 3);
       },
       "[\n    \"desktop: " + fifo.string() + ": Invalid argument\"\n  ]",
       {"desktop/", "desktop/zuduvodazad-desktop_a.log", "report.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(logs_, ec);
    fs::remove_all(root_ / "Desktop", ec);
    SetUp();
    c.arrange();
    auto answer = diagnostics::export_archive(context_);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto entries = read_zip(archive());
    std::vector<std::string> names;
    for (const auto& e : entries)
      names.push_back(e.name);
    EXPECT_EQ(names, c.entries);
    EXPECT_EQ(entries.back().content, report_with(c.errors));
    expect_no_working_folder();
  }
}

TEST_F(Export, MissingServiceProgramAndFailingOsVersionStandInTheReport) {
  fs::remove(sidecar_);
  context_.os_version = {"/no/such/uname", {}};
  auto answer = diagnostics::export_archive(context_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  auto report = boost::json::parse(read_zip(archive()).back().content).as_object();
  EXPECT_EQ(report["sidecar"].as_object()["error"], "No such file or directory");
  EXPECT_EQ(report["sidecar"].as_object()["executable"], false);
  EXPECT_TRUE(report["sidecar"].as_object()["size"].is_null());
  EXPECT_EQ(json(report["os_version"].as_object()),
            boost::json::parse(R"({"error":"No such file or directory"})"));

  // A folder in the program's place is not "executable" but has metadata.
  fs::create_directory(sidecar_);
  clock_->advance(std::chrono::nanoseconds(1));
  answer = diagnostics::export_archive(context_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  report = boost::json::parse(read_zip(*answer).back().content).as_object();
  EXPECT_TRUE(report["sidecar"].as_object()["error"].is_null());
  EXPECT_EQ(report["sidecar"].as_object()["executable"], false);
}

TEST_F(Export, RejectionsAndWhatTheyLeaveBehind) {
  // The archiver fails after starting the file: the call is rejected with its record and no archive
  // stays on the desktop.
  context_.archive = [](const fs::path&, const fs::path& zip) {
    write_file(zip, "partial");
    boost::json::object record;
    record["stderr"] = "Exception calling \"CreateFromDirectory\"";
    record["stdout"] = "";
    record["success"] = false;
    return record;
  };
  auto answer = diagnostics::export_archive(context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(
      answer.error(),
      R"(Failed to create diagnostics archive: {"stderr":"Exception calling \"CreateFromDirectory\"","stdout":"","success":false})");
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_TRUE(revealed_.empty());
  expect_no_working_folder();

  // A file of the archive's name that was there before is not this export's to delete.
  context_.archive = diagnostics::zip_directory;
  fs::create_directories(root_ / "Desktop");
  write_file(archive(), "someone else's");
  answer = diagnostics::export_archive(context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("Failed to create diagnostics archive: {\"stderr\":\""))
      << answer.error();
  EXPECT_EQ(read_file(archive()), "someone else's");
  fs::remove(archive());

  // Revealing fails: the archive stays.
  context_.reveal = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected("no file manager");
  };
  answer = diagnostics::export_archive(context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Saved " + archive().string() + ", but failed to reveal it: no file manager");
  EXPECT_TRUE(fs::exists(archive()));

  // The desktop cannot be named, or cannot be made.
  context_.desktop_dir = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("unknown path");
  };
  EXPECT_EQ(diagnostics::export_archive(context_).error(), "unknown path");
  write_file(root_ / "not-a-folder", "x");
  context_.desktop_dir = [this]() -> std::expected<fs::path, std::string> {
    return root_ / "not-a-folder" / "Desktop";
  };
  EXPECT_EQ(diagnostics::export_archive(context_).error(), "Not a directory");

  // A service path that is not Unicode ends the export before any archive.
  context_.desktop_dir = [this]() -> std::expected<fs::path, std::string> { return root_ / "Desktop2"; };
  context_.sidecar_program_path = [this] { return root_ / "bin" / "diroziriduz-oza\xff"; };
  answer = diagnostics::export_archive(context_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("The local service path is not valid Unicode")) << answer.error();
  EXPECT_FALSE(fs::exists(root_ / "Desktop2"));

  // The working folder cannot be made.
  context_.temp_root = root_ / "not-a-folder";
  EXPECT_EQ(diagnostics::export_archive(context_).error(), "Not a directory");

  // A failure of the path lookup itself still removes the working folder.
  context_.temp_root = root_ / "tmp";
  context_.sidecar_program_path = []() -> fs::path { throw std::runtime_error("no executable path"); };
  EXPECT_THROW((void)diagnostics::export_archive(context_), std::runtime_error);
  expect_no_working_folder();
}

TEST(ArchiveName, LocalTimeWithNanoseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  base::WallTime t{sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + nanoseconds(7)};
  EXPECT_EQ(diagnostics::archive_name(t), "brevaro-diagnostics-20260102-030405-000000007.zip");
}

}  // namespace
