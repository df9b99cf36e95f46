#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <future>

#include "base/random.hpp"

namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("base-files-" + base::random_hex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename());
    return out;
  }
  fs::path dir_;
};

TEST_F(Files, AtomicReplaceWritesAndLeavesNoTemporary) {
  fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(base::atomic_replace(target, "{\"a\":1}"));
  ASSERT_TRUE(base::atomic_replace(target, "{\"a\":2}"));
  EXPECT_EQ(slurp(target), "{\"a\":2}");
  EXPECT_EQ(entries(), std::vector<fs::path>{"settings.json"});
}

TEST_F(Files, FailedReplaceKeepsTheOldFile) {
  fs::path target = dir_ / "keep.json";
  ASSERT_TRUE(base::atomic_replace(target, "old"));
  if (::geteuid() == 0) {
    // Root ignores folder permissions; make the rename fail instead: a folder sits at the target.
    fs::path blocked = dir_ / "blocked";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "child");
    auto r = base::atomic_replace(blocked, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::FileErrorKind::io);
    EXPECT_TRUE(fs::is_directory(blocked / "child"));
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = base::atomic_replace(target, "new");
    fs::permissions(dir_, fs::perms::owner_all);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(slurp(target), "old");
  for (const auto& name : entries())
    EXPECT_EQ(name.extension(), name == "blocked" ? "" : ".json") << name;
}

TEST_F(Files, ExplicitTemporaryPathIsUsedAndCleaned) {
  fs::path target = dir_ / "voice-shortcut.json";
  fs::path temp = dir_ / "voice-shortcut-0000.json.tmp";
  ASSERT_TRUE(base::atomic_replace(target, "x", base::WriteOptions{.temp_path = temp}));
  EXPECT_FALSE(fs::exists(temp));
  // A temporary that already exists is never reused or clobbered.
  std::ofstream(temp) << "someone else's";
  EXPECT_FALSE(base::atomic_replace(target, "y", base::WriteOptions{.temp_path = temp}));
  EXPECT_EQ(slurp(target), "x");
  EXPECT_EQ(slurp(temp), "someone else's");
}

TEST_F(Files, RefusedCheckBeforeRenameKeepsTheFileAndRemovesTheTemporary) {
  fs::path target = dir_ / "auth.json";
  ASSERT_TRUE(base::atomic_replace(target, "theirs"));
  int asked = 0;
  auto refused = base::atomic_replace(target, "ours", base::WriteOptions{.before_rename = [&] {
                                        ++asked;
                                        return false;
                                      }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::FileErrorKind::changed);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(slurp(target), "theirs");
  EXPECT_EQ(entries(), std::vector<fs::path>{"auth.json"});
  ASSERT_TRUE(base::atomic_replace(target, "ours", base::WriteOptions{.before_rename = [] { return true; }}));
  EXPECT_EQ(slurp(target), "ours");
}

TEST_F(Files, PrivateFilesAreOwnerOnlyWhateverTheUmask) {
  mode_t old = ::umask(0);
  fs::path target = dir_ / "auth.json";
  auto r = base::write_private_file(target, "{}");
  fs::path sub = dir_ / "private" / "nested";
  auto d = base::create_private_dir(sub);
  ::umask(old);
  ASSERT_TRUE(r);
  ASSERT_TRUE(d);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(sub), 0700u);
  // An existing loose folder is tightened.
  fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms::all);
  ASSERT_TRUE(base::create_private_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);
}

TEST_F(Files, PrivatePathsRefuseSymbolicLinks) {
  fs::path real = dir_ / "real.json";
  std::ofstream(real) << "secret";
  fs::path link = dir_ / "link.json";
  fs::create_symlink(real, link);

  auto w = base::write_private_file(link, "overwrite");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, base::FileErrorKind::symlink);
  EXPECT_EQ(slurp(real), "secret");
  EXPECT_TRUE(base::is_symlink(link));

  auto r = base::read_private_file(link, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::FileErrorKind::symlink);
  EXPECT_EQ(r.error().message.find("secret"), std::string::npos);

  fs::path dir_link = dir_ / "dirlink";
  fs::create_directory_symlink(dir_, dir_link);
  auto d = base::create_private_dir(dir_link);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, base::FileErrorKind::symlink);

  // The plain bounded read follows links: only private reads refuse them.
  EXPECT_EQ(base::read_file_bounded(link, 100).value(), "secret");
}

// Whatever the umask, what is made is owner-only: the missing parents of a private folder and a file
// written with the default options too.
TEST_F(Files, MissingParentsAndDefaultFilesAreOwnerOnlyUnderAnOpenUmask) {
  mode_t old = ::umask(0);
  auto d = base::create_private_dir(dir_ / "a" / "b" / "c");
  auto w = base::atomic_replace(dir_ / "settings.json", "{}");
  ::umask(old);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_TRUE(w) << w.error().message;
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"})
    EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u);
  // A folder of ours that others may write loses that access even when it is not tightened.
  fs::path loose = dir_ / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms::all);
  ASSERT_TRUE(base::create_private_dir(loose, false));
  EXPECT_EQ(mode_of(loose), 0755u);
}

// Another user's file or folder, or a file group or others may write, is not trusted.
TEST_F(Files, AnotherUsersOrAWritableFileOrFolderIsUntrusted) {
  fs::path open = dir_ / "open.json";
  std::ofstream(open) << "{}";
  ::chmod(open.c_str(), 0666);
  auto r = base::read_private_file(open, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::FileErrorKind::untrusted);
  EXPECT_NE(r.error().message.find("writable by group or others"), std::string::npos) << r.error().message;
  ::chmod(open.c_str(), 0644);
  EXPECT_TRUE(base::read_private_file(open, 100));
  EXPECT_TRUE(base::check_private_owner(open));
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's file needs root";
  ASSERT_EQ(::chown(open.c_str(), 12345, 12345), 0);
  r = base::read_private_file(open, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::FileErrorKind::untrusted);
  EXPECT_NE(r.error().message.find("owned by another user"), std::string::npos) << r.error().message;
  EXPECT_EQ(base::check_private_owner(open).error().kind, base::FileErrorKind::untrusted);

  fs::path theirs = dir_ / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  auto d = base::create_private_dir(theirs);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, base::FileErrorKind::untrusted);
  auto below = base::create_private_dirs_below(dir_, "theirs/mine");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, base::FileErrorKind::untrusted);
  EXPECT_TRUE(fs::is_empty(theirs));
}

// Folders made below a root are never reached through a link, while links above the root are fine.
TEST_F(Files, FoldersBelowARootRefuseLinksButNotAboveIt) {
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(dir_, dir_ / "up");  // a link above the root
  const fs::path root = dir_ / "up" / "root";
  mode_t old = ::umask(0);
  auto made = base::create_private_dirs_below(root, "lyceo/students/one/data");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  for (const fs::path& p :
       {dir_ / "root", dir_ / "root" / "lyceo", dir_ / "root" / "lyceo" / "students",
        dir_ / "root" / "lyceo" / "students" / "one", dir_ / "root" / "lyceo" / "students" / "one" / "data"})
    EXPECT_EQ(mode_of(p), 0700u) << p;

  fs::create_directory_symlink(elsewhere, dir_ / "root" / "lyceo" / "students" / "two");
  for (const char* relative : {"lyceo/students/two", "lyceo/students/two/data"}) {
    auto refused = base::create_private_dirs_below(root, relative);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().kind, base::FileErrorKind::symlink) << relative;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(base::create_private_dirs_below(root, "../out"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(Files, BoundedReadTable) {
  fs::path p = dir_ / "f";
  std::ofstream(p) << std::string(1024, 'a');
  EXPECT_EQ(base::read_file_bounded(p, 1024).value().size(), 1024u);
  auto over = base::read_file_bounded(p, 1023);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, base::FileErrorKind::too_large);
  auto missing = base::read_file_bounded(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::FileErrorKind::not_found);
  auto folder = base::read_file_bounded(dir_, 10);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, base::FileErrorKind::not_regular);
  std::ofstream(dir_ / "empty");
  EXPECT_EQ(base::read_file_bounded(dir_ / "empty", 0).value(), "");
}

// A FIFO is refused at once: opening one for reading must not wait for a writer.
TEST_F(Files, BoundedReadsRefuseAFifoWithoutWaiting) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (auto read : {+[](const fs::path& p) { return base::read_file_bounded(p, 10); },
                    +[](const fs::path& p) { return base::read_private_file(p, 10); }}) {
    auto pending = std::async(std::launch::async, read, fifo);
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Let the stuck read go before failing, so the test can end.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      (void)pending.wait_for(std::chrono::seconds(5));
      if (writer >= 0)
        ::close(writer);
      FAIL() << "the read waited for a writer";
    }
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, base::FileErrorKind::not_regular);
  }
}

TEST_F(Files, APathIsRemovedOnlyWhileItIsStillTheSameFile) {
  const fs::path path = dir_ / "socket";
  std::ofstream(path) << "first";
  const auto first = base::file_identity(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(base::file_identity(dir_ / "missing"));

  // Another program replaced the file: it stays.
  const fs::path other = dir_ / "other";
  std::ofstream(other) << "second";
  fs::rename(other, path);
  EXPECT_FALSE(base::remove_if_same_file(path, *first));
  EXPECT_EQ(slurp(path), "second");

  // Its own file goes; a path already gone is no error.
  EXPECT_TRUE(base::remove_if_same_file(path, *base::file_identity(path)));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(base::remove_if_same_file(path, *first));
}

}  // namespace
