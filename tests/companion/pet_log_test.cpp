// The pet log: its line, the five-second throttle per kind, rotation at 64 KiB, and what a failed
// write leaves (a line on standard error and nothing else).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "companion/pet_log.hpp"
#include "pet_rig.hpp"

namespace {

using namespace companion_window;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct LogDir {
  fwtest::TempDir tmp;
  fs::path dir = tmp.path / "logs";
  PetLogState table;
  base::SteadyTime t0 = base::SteadyTime{} + 1000h;
  base::WallTime wall = base::from_unix_millis(1'781'000'000'123);
  std::expected<void, std::error_code> write(PetLogEvent e, std::chrono::milliseconds after,
                                             PetLogFlags f = {}) {
    return pet_log(table, dir, e, f, t0 + after, wall);
  }
  std::string text() const { return read(dir / pet_log_file); }
  std::size_t lines() const {
    auto t = text();
    return std::size_t(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST(PetLog, TheLineHoldsTheTimeTheProcessTheKindAndFourFlags) {
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(pet_log_line(base::from_unix_millis(1'781'000'000'123), std::uint64_t(::getpid()),
                         PetLogEvent::WatchOwnerUnavailable,
                         {.lease = true, .payload = false, .voice = true, .expanded = false}),
            "1781000000123 pid=" + pid +
                " event=WatchOwnerUnavailable lease=true payload=false voice=true expanded=false\n");
  // A clock set before 1970 writes 0.
  EXPECT_TRUE(
      pet_log_line(base::WallTime{} - 5s, 7, PetLogEvent::Claimed, {}).starts_with("0 pid=7 event=Claimed "));
  PetState state;
  state.lease = "L";
  state.payload.emplace();
  state.payload->voice.emplace();
  EXPECT_FALSE(flags_of(state).voice);  // present but not active
  state.payload->voice->active = true;
  state.expanded = true;
  const PetLogFlags all = flags_of(state);
  EXPECT_TRUE(all.lease && all.payload && all.voice && all.expanded);
}

TEST(PetLog, OneEntryPerKindEveryFiveSeconds) {
  LogDir log;
  ASSERT_TRUE(log.write(PetLogEvent::SyncLease, 0ms));
  ASSERT_TRUE(log.write(PetLogEvent::SyncLease, 4900ms));
  EXPECT_EQ(log.lines(), 1u);
  ASSERT_TRUE(log.write(PetLogEvent::SyncDispatch, 4900ms));  // kinds are throttled apart
  EXPECT_EQ(log.lines(), 2u);
  // Five seconds from the last attempt that was let through.
  ASSERT_TRUE(log.write(PetLogEvent::SyncLease, 5000ms));
  EXPECT_EQ(log.lines(), 3u);
  // A clock that reads earlier counts as no time passed.
  ASSERT_TRUE(log.write(PetLogEvent::SyncLease, 1000ms));
  EXPECT_EQ(log.lines(), 3u);
}

TEST(PetLog, RotatesBeforePassingSixtyFourKibibytes) {
  LogDir log;
  fs::create_directories(log.dir);
  const std::size_t line = pet_log_line(log.wall, std::uint64_t(::getpid()), PetLogEvent::Shown, {}).size();
  // Exactly 65,536 bytes with the new line: no rotation.
  std::ofstream(log.dir / pet_log_file) << std::string(pet_log_limit - line, 'x');
  ASSERT_TRUE(log.write(PetLogEvent::Shown, 0ms));
  EXPECT_EQ(fs::file_size(log.dir / pet_log_file), pet_log_limit);
  EXPECT_FALSE(fs::exists(log.dir / pet_log_previous_file));
  // One byte more: the log becomes the previous one (replacing it) and starts again with the line.
  std::ofstream(log.dir / pet_log_previous_file) << "older";
  ASSERT_TRUE(log.write(PetLogEvent::Claimed, 0ms));
  EXPECT_EQ(fs::file_size(log.dir / pet_log_previous_file), pet_log_limit);
  EXPECT_EQ(log.lines(), 1u);
  EXPECT_NE(log.text().find("event=Claimed"), std::string::npos);
}

TEST(PetLog, AFailedWriteIsOneLineOnStandardError) {
  LogDir log;
  std::ofstream(log.tmp.path / "file") << "not a folder";
  log.dir = log.tmp.path / "file" / "logs";
  EXPECT_FALSE(log.write(PetLogEvent::SyncLease, 0ms));
  // The failed attempt started the throttle too.
  EXPECT_TRUE(log.write(PetLogEvent::SyncLease, 1000ms));

  // Through the application: its log folder cannot be made.
  pettest::PetRig rig;
  const fs::path dir = rig.log_dir();
  fs::create_directories(dir.parent_path());
  std::ofstream(dir) << "in the way";
  testing::internal::CaptureStderr();
  log_event(rig.h, PetLogEvent::SyncLease);
  log_event(rig.h, PetLogEvent::SyncLease);  // throttled: nothing at all
  rig.time->advance(5s);
  log_event(rig.h, PetLogEvent::SyncLease);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Desktop pet diagnostic write failed: SyncLease\nDesktop pet diagnostic write failed: SyncLease\n");
}

}  // namespace

namespace {

// Like the main log: owner-only whatever the umask, and never written through a link someone put in
// its place (the link's target is left alone and the write fails).
TEST(PetLog, TheLogIsOwnerOnlyAndNeverFollowsALink) {
  LogDir log;
  const mode_t saved = ::umask(0);
  const auto first = log.write(PetLogEvent::Claimed, 0ms);
  ::umask(saved);
  ASSERT_TRUE(first);
  struct stat st {};
  ASSERT_EQ(::lstat((log.dir / pet_log_file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(log.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const fs::path theirs = log.tmp.path / "theirs.txt";
  std::ofstream(theirs) << "theirs\n";
  fs::remove(log.dir / pet_log_file);
  fs::create_symlink(theirs, log.dir / pet_log_file);
  EXPECT_FALSE(log.write(PetLogEvent::Shutdown, 10s));
  EXPECT_EQ(read(theirs), "theirs\n");
}

}  // namespace
