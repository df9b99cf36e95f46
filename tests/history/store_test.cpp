// The history store on real SQLite files in temporary folders: text cleaning and case folding,
// retention (and records dated ahead), the rollback journal on a full disk, the record cap, repeats,
// paging, the write transaction and what a failed write keeps, a lock held by another connection,
// damaged database files, private files, the clear, and the preferences file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "base/text.hpp"
#include "history/history_policy.hpp"
#include "history/history_store.hpp"
#include "history/history_store_detail.hpp"
#include "support/app_rig.hpp"
#include "support/processes.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = computer_history_store;
using computer_history::policy::ComputerHistoryCursor;
using computer_history::policy::ComputerHistoryPreferences;
using computer_history::policy::ComputerHistoryQuery;
using computer_history::policy::ComputerHistoryRecord;

constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed "now" in Unix milliseconds
constexpr std::uint32_t kDays = 7;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A raw connection of the test's own, the way another process would hold the file.
struct Raw {
  explicit Raw(const fs::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t v = -1;
    if (sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  sqlite3* db = nullptr;
};

class Store : public ::testing::Test {
 protected:
  fwtest::TempDir tmp;
  fs::path dir = tmp.path / "desktop-capture" / "computer-history";
  fs::path db = dir / "history.sqlite3";

  ComputerHistoryRecord record(std::string text, std::int64_t at = kNow,
                               std::string app = "org.example.editor") {
    return {.id = base::uuid_v4(),
            .captured_at = at,
            .bundle_id = std::move(app),
            .application = "Editor",
            .text = std::move(text),
            .truncated = false};
  }
  std::expected<bool, std::string> append(ComputerHistoryRecord r, std::int64_t now = kNow,
                                          std::uint32_t days = kDays) {
    return store::append_record(dir, std::move(r), now, days, nullptr, nullptr);
  }
  std::vector<ComputerHistoryRecord> all(ComputerHistoryQuery q = {}, std::int64_t now = kNow) {
    q.limit = 100;
    auto page = store::search(dir, q, now, 90);
    EXPECT_TRUE(page) << page.error();
    return page ? page->records : std::vector<ComputerHistoryRecord>{};
  }
  std::int64_t rows() {
    Raw raw(db);
    return raw.scalar("SELECT COUNT(*) FROM records");
  }
};

TEST(StoreText, CleaningKeepsTabAndLineFeedDropsControlsAndTrims) {
  struct Case {
    std::string name, in, out;
    bool cut;
  };
  const std::string limit_a(8192, 'a');
  const std::vector<Case> cases = {
      {"CR LF line ends", "one\r\ntwo\r\n three", "one\ntwo\n three", false},
      {"C0, DEL and C1 controls", std::string("a\x01\x1f") + "b\x7f" + "c\u0085\u009fd", "abcd", false},
      {"tab kept inside, white space trimmed", "\u00a0 \t x\ty \u3000\n", "x\ty", false},
      {"only controls and spaces", "\r\x01 \t\n\u2028", "", false},
      {"multibyte text passes whole", "Καλημέρα 世界 🎓", "Καλημέρα 世界 🎓", false},
      {"10 KB of ASCII is cut at 8,192 bytes", std::string(10'000, 'x'), std::string(8192, 'x'), true},
      {"8,192 bytes then only dropped controls", limit_a + "\r\r\x01", limit_a, false},
      {"a cut never splits a character", std::string(8191, 'a') + "€", std::string(8191, 'a'), true},
  };
  for (const auto& c : cases) {
    auto s = store::sanitize_text(c.in);
    EXPECT_EQ(s.text, c.out) << c.name;
    EXPECT_EQ(s.cut, c.cut) << c.name;
  }
  std::string accents;
  for (int i = 0; i < 5000; ++i)
    accents += "é";
  auto s = store::sanitize_text(accents);
  EXPECT_EQ(s.text.size(), 8192u);
  EXPECT_TRUE(s.cut);
  // The trailing newline left by a cut goes with the trim.
  s = store::sanitize_text(std::string(8191, 'b') + "\nccc");
  EXPECT_EQ(s.text, std::string(8191, 'b'));
  EXPECT_TRUE(s.cut);
}

TEST(StoreText, ApplicationNamesKeepTwoHundredCharactersWithoutControls) {
  EXPECT_EQ(store::strip_controls(std::string(250, 'n'), 200), std::string(200, 'n'));
  EXPECT_EQ(store::strip_controls("\t" + std::string(249, 'n'), 200), std::string(199, 'n'));
  std::string wide;
  for (int i = 0; i < 210; ++i)
    wide += "名";
  EXPECT_EQ(base::utf8_length(store::strip_controls(wide, 200)), 200u);
}

TEST(StoreText, SearchFormFollowsTheUnicodeDefaultLowerCase) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"ÀÉÎÕÜ Straße", "àéîõü straße"},
      {"ΟΔΟΣ", "οδος"},          // final sigma at the end of a word
      {"ΟΔΟΣ ΚΑΙ", "οδος και"},  // and before a space
      {"ΣΟΦΙΑ", "σοφια"},        // medial sigma
      {"İstanbul", "i̇stanbul"},  // dotted capital I keeps its dot as a combining mark
      {"ǅ Ⱥ", "ǆ ⱥ"},            // Ⱥ grows from two bytes to three
  };
  for (const auto& c : cases)
    EXPECT_EQ(store::search_form(c.in), c.out) << c.in;
}

TEST_F(Store, TextIsStoredAsGivenAndFoundByFoldedSubstring) {
  const std::string injection = "'); DROP TABLE records; -- \"quoted\" % _ *";
  std::int64_t at = kNow;
  for (const std::string& text : {std::string("Chapter ONE\r\nsecond line"), std::string("ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ"),
                                  std::string("İstanbul notes"), injection})
    ASSERT_EQ(append(record(text, at--)), true) << text;
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"chapter one", {"Chapter ONE\nsecond line"}},
      {"  Chapter  ", {"Chapter ONE\nsecond line"}},
      {"CHAPTER", {"Chapter ONE\nsecond line"}},
      {"ΟΔΟΣ", {"ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ"}},  // the term's final sigma meets the stored word's
      {"σοφια", {"ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ"}},
      {"İSTANBUL", {"İstanbul notes"}},
      {"istanbul", {}},  // no folding beyond the lower case: the dot stays
      {"drop table records; --", {injection}},
      {"%", {injection}},
      {"line\nsecond", {}},
  };
  for (const auto& c : cases) {
    ComputerHistoryQuery q;
    q.search = c.search;
    std::vector<std::string> texts;
    for (const auto& r : all(q))
      texts.push_back(r.text);
    EXPECT_EQ(texts, c.found) << c.search;
  }
  EXPECT_EQ(all().size(), 4u) << "a blank search finds every record";
  ComputerHistoryQuery spaces;
  spaces.search = "   ";
  EXPECT_EQ(all(spaces).size(), 4u);
}

TEST_F(Store, OnlyControlsStoreNothingAndCreateNothing) {
  EXPECT_EQ(append(record("\r\n\x01 \t")), false);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Store, CleanedFieldsAndTheTruncatedFlag) {
  auto r = record(std::string(10'000, 'z'));
  r.application = "\tName" + std::string(300, 'n');
  ASSERT_EQ(append(r), true);
  auto got = all();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.size(), 8192u);
  EXPECT_TRUE(got[0].truncated);
  EXPECT_EQ(got[0].application.size(), 199u);
  EXPECT_EQ(got[0].id, r.id);
  EXPECT_EQ(got[0].captured_at, kNow);
  auto whole = record("already incomplete", kNow - 1);
  whole.truncated = true;
  ASSERT_EQ(append(whole), true);
  EXPECT_TRUE(all()[1].truncated) << "a record that came in truncated stays truncated";
}

TEST_F(Store, CaptureTimesOutsideTheWindowAreRefused) {
  const std::int64_t oldest = kNow - kDays * store::day_ms;
  struct Case {
    std::int64_t at;
    bool stored;
  };
  const std::vector<Case> cases = {
      {kNow + 60'000, true}, {kNow + 60'001, false}, {oldest, true}, {oldest - 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    auto r = append(record("text " + std::to_string(n++), c.at));
    if (c.stored)
      EXPECT_EQ(r, true) << c.at - kNow;
    else
      EXPECT_EQ(r.error(), store::invalid_record_text) << c.at - kNow;
  }
  for (const auto& bad : {std::string("no-dots but spaces"), std::string(""), std::string(201, 'a')})
    EXPECT_EQ(append(record("x", kNow, bad)).error(), store::invalid_record_text) << bad;
  auto r = record("y");
  r.id = "not-a-uuid";
  EXPECT_EQ(append(r).error(), store::invalid_record_text);
}

TEST_F(Store, EveryReadPrunesByRetentionAndRecordsDatedMoreThanAMinuteAhead) {
  ASSERT_EQ(append(record("old", kNow - store::day_ms)), true);
  ASSERT_EQ(append(record("new", kNow)), true);
  EXPECT_EQ(store::count_records(dir, kNow, 2), 2u);
  // The clock a minute behind the newest record: within the tolerance, both stay.
  EXPECT_EQ(store::count_records(dir, kNow - 60'000, 90), 2u);
  // A millisecond more, and the newest lies too far ahead: it goes, by a read as by an append.
  EXPECT_EQ(store::count_records(dir, kNow - 60'001, 90), 1u);
  const std::int64_t back = kNow - 2 * store::day_ms;
  EXPECT_EQ(all({}, back).size(), 0u);
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(append(record("while set back", back), back, 1), true);
  ASSERT_EQ(append(record("ahead", back + 60'000), back, 1), true);
  EXPECT_EQ(rows(), 2);
  // Records age out by the retention once the clock passes them.
  EXPECT_EQ(store::count_records(dir, back + store::day_ms + 1, 1), 1u);
  EXPECT_EQ(store::count_records(dir, back + store::day_ms + 60'001, 1), 0u);
}

TEST_F(Store, WithoutASavedRetentionNothingIsPruned) {
  EXPECT_FALSE(store::read_saved_preferences(dir, "own.app").value()) << "no file: nothing saved";
  ASSERT_EQ(append(record("a month ago", kNow - 30 * store::day_ms), kNow, 90), true);
  ASSERT_EQ(append(record("today", kNow), kNow, 90), true);
  EXPECT_EQ(store::count_records(dir, kNow, std::nullopt), 2u);
  ComputerHistoryQuery q;
  q.limit = 100;
  EXPECT_EQ(store::search(dir, q, kNow, std::nullopt)->records.size(), 2u);
  EXPECT_EQ(rows(), 2);
}

// The database keeps a rollback journal that exists only while a write changes pages: a read opens
// no new file, so it still works when nothing more can be written.
TEST_F(Store, RollbackJournalAndReadsWhenTheDiskIsFull) {
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(append(record(std::string(1000, 'a' + i % 26) + std::to_string(i), kNow - i)), true);
  const auto header_mode = [&] {
    const std::string head = read_file(db).substr(18, 2);
    return std::string{static_cast<char>('0' + head[0]), static_cast<char>('0' + head[1])};
  };
  EXPECT_EQ(header_mode(), "11") << "rollback journal, not a write-ahead log";
  ASSERT_GT(fs::file_size(db), 8192u);

  // No file of this process may grow past 4 KB: every new page, log or index file fails.
  struct FullDisk {
    FullDisk() {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      previous = ::signal(SIGXFSZ, SIG_IGN);
      rlimit small = saved;
      small.rlim_cur = 4096;
      EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~FullDisk() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    sighandler_t previous{};
  };
  {
    FullDisk full;
    EXPECT_EQ(store::count_records(dir, kNow, kDays), 20u);
    ComputerHistoryQuery q;
    q.search = "bbb";
    auto page = store::search(dir, q, kNow, kDays);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->records.size(), 1u);
    auto written = append(record("no room"));
    ASSERT_FALSE(written) << "a write fails as it must";
    EXPECT_EQ(written.error(), store::operation_text);
  }
  EXPECT_EQ(store::count_records(dir, kNow, kDays), 20u) << "the failed write left the database whole";

  // A database an earlier version left with a write-ahead log is switched back and stays readable.
  {
    Raw raw(db);
    ASSERT_EQ(raw.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
  }
  EXPECT_EQ(header_mode(), "22");
  EXPECT_EQ(store::count_records(dir, kNow, kDays), 20u);
  EXPECT_EQ(header_mode(), "11");
  EXPECT_FALSE(fs::exists(dir / "history.sqlite3-wal"));
}

TEST_F(Store, RepeatsOfTheNewestRecordWithinFiveMinutesAreSkipped) {
  ASSERT_EQ(append(record("same", kNow - 2 * store::day_ms)), true);
  const std::int64_t t0 = kNow;
  ASSERT_EQ(append(record("same", t0), t0), true) << "two days later it is stored again";
  EXPECT_EQ(append(record("same", t0 + 299'000), t0 + 299'000), false);
  EXPECT_EQ(append(record("same", t0 + 300'000), t0 + 300'000), true);
  ASSERT_EQ(append(record("other app", t0 + 300'001, "org.example.viewer"), t0 + 300'001), true);
  EXPECT_EQ(append(record("same", t0 + 300'002), t0 + 300'002), true) << "only the newest record is compared";
  EXPECT_EQ(append(record("same", t0 + 300'003, "org.example.viewer"), t0 + 300'003), true);
  EXPECT_EQ(rows(), 6);
  // A repeat still commits its pruning.
  EXPECT_EQ(append(record("same", t0 + 300'004, "org.example.viewer"), t0 + 300'004, 1), false);
  EXPECT_EQ(rows(), 5);
}

TEST_F(Store, TheNewestTwoThousandRecordsRemain) {
  {
    auto c = store::detail::open(dir);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(store::detail::execute(**c, "BEGIN IMMEDIATE"));
    for (int i = 0; i < 1999; ++i) {
      auto r = record("text " + std::to_string(i), kNow - 1000 - i);
      ASSERT_EQ(store::detail::insert_unless_repeat(**c, r, kNow, kDays, nullptr), true);
    }
    ASSERT_TRUE(store::detail::execute(**c, "COMMIT"));
  }
  // Two records of the same oldest moment: the smaller id goes first.
  auto small = record("tie a", kNow - 5000);
  small.id = "00000000-0000-4000-8000-000000000000";
  auto large = record("tie b", kNow - 5000);
  large.id = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  Raw raw(db);
  ASSERT_EQ(append(small), true);
  ASSERT_EQ(append(large), true);
  EXPECT_EQ(rows(), 2000);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM records WHERE id = '" + small.id + "'"), 0);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM records WHERE id = '" + large.id + "'"), 1);
}

// A store object keeps one connection from its first operation to its close: appends, counts and
// searches all go through it, and what they do is what the one-call functions do (the rollback
// journal comes and goes, pruning, another connection's rows are seen). The files are checked again
// before each operation: a database file taken away is replaced by a new one, a planted link refused.
TEST_F(Store, OneStoreKeepsOneConnectionFromItsFirstOperationToItsClose) {
  store::Store s(dir);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(proctest::open_descriptors(db), 0);
  ASSERT_EQ(s.append_record(record("first", kNow - 2000), kNow, kDays, nullptr, nullptr), true);
  EXPECT_TRUE(s.is_open());
  EXPECT_EQ(proctest::open_descriptors(db), 1);
  ASSERT_EQ(s.append_record(record("second", kNow - 1000), kNow, kDays, nullptr, nullptr), true);
  EXPECT_EQ(s.count_records(kNow, kDays), 2u);
  ComputerHistoryQuery q;
  q.search = "SECOND";
  auto page = s.search(q, kNow, kDays);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->records.size(), 1u);
  EXPECT_EQ(page->records[0].text, "second");
  EXPECT_EQ(proctest::open_descriptors(db), 1) << "one connection for every operation";
  for (const char* companion : {"history.sqlite3-journal", "history.sqlite3-wal", "history.sqlite3-shm"})
    EXPECT_FALSE(fs::exists(dir / companion)) << companion;
  {
    Raw raw(db);
    ASSERT_EQ(raw.exec("INSERT INTO records VALUES ('" + base::uuid_v4() + "'," + std::to_string(kNow - 500) +
                       ",'org.example.editor','Editor','raw','raw',0)"),
              SQLITE_OK);
  }
  EXPECT_EQ(s.count_records(kNow, kDays), 3u) << "another connection's row is seen";
  // Pruning with the retention, through the kept connection.
  EXPECT_EQ(s.count_records(kNow + 8 * store::day_ms, kDays), 0u);

  // The database file taken away: a new one is made and the old one let go.
  ASSERT_EQ(s.append_record(record("kept", kNow), kNow, kDays, nullptr, nullptr), true);
  fs::rename(db, dir / "moved.sqlite3");
  EXPECT_EQ(s.count_records(kNow, kDays), 0u);
  EXPECT_TRUE(fs::exists(db));
  EXPECT_EQ(proctest::open_descriptors(dir / "moved.sqlite3"), 0);
  EXPECT_EQ(proctest::open_descriptors(db), 1);
  EXPECT_EQ(mode_of(db), 0600u);

  // A link planted where the journal would go: refused before SQLite could write through it, and the
  // connection closed.
  fs::create_symlink(tmp.path / "elsewhere", dir / "history.sqlite3-journal");
  EXPECT_EQ(s.append_record(record("through a link", kNow), kNow, kDays, nullptr, nullptr),
            std::unexpected(std::string(store::files_text)));
  EXPECT_FALSE(s.is_open());
  EXPECT_FALSE(fs::exists(tmp.path / "elsewhere"));
  fs::remove(dir / "history.sqlite3-journal");

  // A clear leaves an empty database open; a close lets it go, and the next operation opens it again.
  ASSERT_EQ(s.append_record(record("cleared", kNow), kNow, kDays, nullptr, nullptr), true);
  ASSERT_TRUE(s.clear());
  EXPECT_TRUE(s.is_open());
  EXPECT_EQ(s.count_records(kNow, kDays), 0u);
  s.close();
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(proctest::open_descriptors(db), 0);
  EXPECT_EQ(s.count_records(kNow, kDays), 0u);
  EXPECT_EQ(proctest::open_descriptors(db), 1);
}

TEST_F(Store, PagesRunNewestFirstAndContinueAfterTheirCursor) {
  auto a = record("match a", kNow - 3000);
  auto b = record("match b", kNow - 2000);
  b.id = "aaaaaaaa-0000-4000-8000-000000000001";
  auto c = record("match c", kNow - 2000, "org.example.viewer");
  c.id = "bbbbbbbb-0000-4000-8000-000000000002";
  for (const auto& r : {a, b, c})
    ASSERT_EQ(append(r, r.captured_at), true);
  ComputerHistoryQuery q;
  q.search = "Match";
  q.limit = 1;
  std::vector<std::string> order;
  std::vector<ComputerHistoryCursor> cursors;
  for (int i = 0; i < 4; ++i) {
    auto page = store::search(dir, q, kNow, kDays);
    ASSERT_TRUE(page) << page.error();
    for (const auto& r : page->records)
      order.push_back(r.text);
    if (!page->cursor)
      break;
    cursors.push_back(*page->cursor);
    q.cursor = page->cursor;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"match c", "match b", "match a"}));
  ASSERT_EQ(cursors.size(), 2u);
  // The cursor between the two records of one moment, written in other UUID forms, continues with
  // the smaller id just the same.
  for (const std::string& form : {std::string("{BBBBBBBB-0000-4000-8000-000000000002}"),
                                  std::string("bbbbbbbb000040008000000000000002"),
                                  std::string("urn:uuid:BBBBBBBB-0000-4000-8000-000000000002")}) {
    ComputerHistoryQuery next;
    next.cursor = ComputerHistoryCursor{.captured_at = kNow - 2000, .id = form};
    next.limit = 1;
    auto page = store::search(dir, next, kNow, kDays);
    ASSERT_TRUE(page) << form << ": " << page.error();
    ASSERT_EQ(page->records.size(), 1u) << form;
    EXPECT_EQ(page->records[0].text, "match b") << form;
  }
  // The bounds are inclusive; the application filter is exact.
  ComputerHistoryQuery window;
  window.since = kNow - 3000;
  window.until = kNow - 3000;
  ASSERT_EQ(all(window).size(), 1u);
  ComputerHistoryQuery viewer;
  viewer.bundle_id = "org.example.viewer";
  ASSERT_EQ(all(viewer).size(), 1u);
  EXPECT_EQ(all(viewer)[0].id, c.id);
  ComputerHistoryQuery bad;
  bad.limit = 101;
  EXPECT_EQ(store::search(dir, bad, kNow, kDays).error(), computer_history::policy::invalid_query_text);
}

TEST_F(Store, ARefusedCheckOrCommitOrAFailedWriteKeepsEverythingBefore) {
  ASSERT_EQ(append(record("kept", kNow - 1000)), true);
  {
    // A record past the retention that no operation has pruned yet.
    Raw raw(db);
    ASSERT_EQ(raw.exec("INSERT INTO records VALUES ('" + base::uuid_v4() + "', " +
                       std::to_string(kNow - 8 * store::day_ms) +
                       ", 'org.example.editor', 'Editor', 'expired', 'expired', 0)"),
              SQLITE_OK);
  }
  ASSERT_EQ(rows(), 2);
  int checks = 0;
  const store::Check refuse = [&]() -> std::expected<void, std::string> {
    ++checks;
    return std::unexpected("History collection has been paused or changed");
  };
  auto r = store::append_record(dir, record("new"), kNow, kDays, refuse, nullptr);
  EXPECT_EQ(r.error(), "History collection has been paused or changed");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(rows(), 2) << "nothing of the call stays, its pruning included";

  bool commit_ran = false;
  const store::CommitGuard deny = [&](const store::Check&) -> std::expected<void, std::string> {
    return std::unexpected("History collection changed before commit");
  };
  EXPECT_EQ(store::append_record(dir, record("new"), kNow, kDays, nullptr, deny).error(),
            "History collection changed before commit");
  EXPECT_EQ(rows(), 2);
  const store::CommitGuard allow = [&](const store::Check& commit) {
    commit_ran = true;
    return commit();
  };
  // A repeat runs the check too.
  EXPECT_EQ(store::append_record(dir, record("kept", kNow), kNow, kDays, refuse, allow).error(),
            "History collection has been paused or changed");

  {
    Raw raw(db);
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON records WHEN NEW.text = 'broken' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
  }
  EXPECT_EQ(append(record("broken")).error(), store::operation_text);
  EXPECT_EQ(rows(), 2);
  ASSERT_EQ(store::append_record(dir, record("works"), kNow, kDays, nullptr, allow), true);
  EXPECT_TRUE(commit_ran);
  EXPECT_EQ(rows(), 2) << "the expired record went with the committed append";
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(Store, ALockHeldByAnotherConnectionIsWaitedForThenRefused) {
  ASSERT_EQ(append(record("first", kNow - 1)), true);
  Raw other(db);
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
  {
    store::testing::ScopedBusyTimeout shorter(std::chrono::milliseconds(50));
    EXPECT_EQ(append(record("second")).error(), store::operation_text);
    EXPECT_EQ(store::count_records(dir, kNow, kDays).error(), store::operation_text)
        << "counting prunes, which writes";
  }
  // Released while the store waits: the append goes through.
  store::testing::ScopedBusyTimeout longer(std::chrono::milliseconds(5000));
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return other.exec("COMMIT");
  });
  EXPECT_EQ(append(record("second")), true);
  EXPECT_EQ(release.get(), SQLITE_OK);
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(Store, ADamagedDatabaseIsRefusedAndKeptAside) {
  fs::create_directories(dir);
  const std::string garbage(8192, 'G');
  write_file(db, "this is not a database " + garbage);
  ::chmod(db.c_str(), 0600);
  EXPECT_EQ(store::count_records(dir, kNow, kDays).error(), store::damaged_text);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("history.sqlite3.damaged-"))
      aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "this is not a database " + garbage) << "kept byte for byte";
  EXPECT_EQ(mode_of(aside[0]), 0600u);
  EXPECT_EQ(store::count_records(dir, kNow, kDays), 0u) << "a new history starts";
  ASSERT_EQ(append(record("after")), true);

  // A real database whose pages were scribbled over.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(
        append(record(std::string(3000, static_cast<char>('a' + i % 26)) + std::to_string(i), kNow - i - 1)),
        true);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 2);
    f << std::string(4096 * 4, '\xee');
  }
  ComputerHistoryQuery q;
  q.search = "zzz";
  EXPECT_EQ(store::search(dir, q, kNow, kDays).error(), store::damaged_text);
  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir))
    kept += e.path().filename().string().starts_with("history.sqlite3.damaged-") &&
            !e.path().filename().string().ends_with("-wal");
  EXPECT_EQ(kept, 2);
}

TEST_F(Store, DatabaseFilesArePrivateRegularFiles) {
  ASSERT_EQ(append(record("x")), true);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  for (auto name : store::database_files)
    if (std::string_view(name) != "history.sqlite3")
      EXPECT_FALSE(fs::exists(dir / std::string(name))) << name << " left behind between operations";

  ASSERT_EQ(::link(db.c_str(), (tmp.path / "second-name").c_str()), 0);
  EXPECT_EQ(store::count_records(dir, kNow, kDays).error(), store::files_text);
  EXPECT_EQ(store::clear(dir).error(), store::files_text);
  fs::remove(tmp.path / "second-name");

  const fs::path elsewhere = tmp.path / "elsewhere.sqlite3";
  fs::rename(db, elsewhere);
  fs::create_symlink(elsewhere, db);
  EXPECT_EQ(store::count_records(dir, kNow, kDays).error(), store::files_text);
  fs::remove(db);
  fs::create_directory(dir / "history.sqlite3-wal");
  EXPECT_EQ(store::count_records(dir, kNow, kDays).error(), store::files_text);
}

TEST_F(Store, ClearLeavesAnEmptyDatabaseAndThePreferences) {
  ASSERT_TRUE(store::clear(dir)) << "a store without a database";
  EXPECT_TRUE(fs::exists(db));
  ASSERT_EQ(append(record("x")), true);
  ComputerHistoryPreferences p{
      .enabled = false, .allowed_apps = {"org.example.editor"}, .consent_revision = 1, .retention_days = 3};
  ASSERT_TRUE(store::save_preferences(dir, p));
  ASSERT_TRUE(store::clear(dir));
  EXPECT_EQ(store::count_records(dir, kNow, kDays), 0u);
  EXPECT_EQ(store::read_preferences(dir, "own.app")->allowed_apps, p.allowed_apps);
  Raw raw(db);
  EXPECT_EQ(
      raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('records','history_time','history_app')"),
      3);
}

TEST_F(Store, PreferencesFile) {
  const auto defaults = store::read_preferences(dir, "own.app");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->retention_days, 7u);
  EXPECT_FALSE(fs::exists(dir)) << "reading creates nothing";

  ComputerHistoryPreferences p{
      .enabled = true, .allowed_apps = {"b.app", "a.app"}, .consent_revision = 1, .retention_days = 30};
  ASSERT_TRUE(store::save_preferences(dir, p));
  const fs::path file = dir / "preferences.json";
  EXPECT_EQ(read_file(file),
            R"({"enabled":true,"allowedApps":["b.app","a.app"],"consentRevision":1,"retentionDays":30})");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary left";
  EXPECT_EQ(store::read_preferences(dir, "own.app")->allowed_apps,
            (std::vector<std::string>{"a.app", "b.app"}));

  const std::string valid = R"({"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":7})";
  std::string many = R"({"enabled":false,"allowedApps":[)";
  for (int i = 0; i < 129; ++i)
    many += std::string(i ? "," : "") + "\"a.app\"";
  many += R"(],"consentRevision":0,"retentionDays":7})";
  struct Case {
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", std::string(store::preferences_invalid_text)},
      {R"({"enabled":false,"allowedApps":[],"consentRevision":0,"retentionDays":7,"extra":1})",
       std::string(store::preferences_invalid_text)},
      {R"({"enabled":false,"allowedApps":[],"consentRevision":0})",
       std::string(store::preferences_invalid_text)},
      {valid + " x", std::string(store::preferences_invalid_text)},
      {valid + std::string(65'536 - valid.size(), ' '), "ok"},
      {valid + std::string(65'537 - valid.size(), ' '), std::string(store::preferences_invalid_text)},
      {many, std::string(computer_history::policy::limits_text)},
      {R"({"enabled":true,"allowedApps":["a.app"],"consentRevision":0,"retentionDays":7})",
       std::string(computer_history::policy::consent_text)},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto r = store::read_preferences(dir, "own.app");
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome) << c.text.substr(0, 60);
  }
  fs::remove(file);
  fs::create_symlink(tmp.path / "x.json", file);
  EXPECT_EQ(store::read_preferences(dir, "own.app").error(), store::preferences_unavailable_text);
}

}  // namespace
