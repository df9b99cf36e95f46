// The history store against plain SQLite on the same machine, in one run, doing what the program
// does with it: the state's one store, its connection kept open with its statements, at the record
// cap of 2,000 (so every capture also prunes one), each operation with its pruning:
// - one recorded capture as the collector makes it (the checks, the write transaction, the pruning
//   before and after, the repeat look-up), next to plain SQLite doing the same statements on a kept
//   connection;
// - a status (pruning, then the count) and a query's first page (pruning, then 50 records copied
//   out), each next to plain SQLite doing the same, with the median and 99th percentile per call;
// - the query alone over 100,000 rows (first page, a term that matches rarely, one application),
//   next to the same SQL through plain SQLite (stepped only, and for the first page also copied into
//   the same records the store hands out).
// Both sides keep the file the same way (same pragmas, schema and indexes, the rollback journal).
// The files live in a temporary folder ($TMPDIR or /tmp).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "history/history_store.hpp"
#include "history/history_store_detail.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = computer_history_store;
using computer_history::policy::ComputerHistoryQuery;
using computer_history::policy::ComputerHistoryRecord;

constexpr std::int64_t kNow = 1'800'000'000'000;

struct Folder {
  fs::path path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// About 1 KB of window text, different for each i.
std::string window_text(std::int64_t i) {
  std::string text = "Draft chapter " + std::to_string(i) + ": ";
  while (text.size() < 1000)
    text += "the argument builds on the evidence of section " + std::to_string(i % 97) + "; ";
  return text;
}

// Every fourth capture repeats the one before it, as an unchanged window does.
ComputerHistoryRecord capture(std::int64_t i, std::int64_t at) {
  const std::int64_t content = i - (i % 4 == 3 ? 1 : 0);
  return {.id = base::uuid_v4(),
          .captured_at = at,
          .bundle_id = "org.example.editor" + std::to_string(content % 3),
          .application = "Editor",
          .text = window_text(content),
          .truncated = false};
}

// The store's own pragmas, schema and indexes: the plain side keeps the same file the same way.
sqlite3* plain_open(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                  nullptr);
  sqlite3_exec(db,
               "PRAGMA journal_mode=DELETE;PRAGMA secure_delete=ON;PRAGMA temp_store=MEMORY;"
               "PRAGMA max_page_count=16384",
               nullptr, nullptr, nullptr);
  sqlite3_exec(
      db,
      "CREATE TABLE IF NOT EXISTS records (id TEXT PRIMARY KEY, captured_at INTEGER NOT NULL, bundle_id "
      "TEXT NOT NULL, application TEXT NOT NULL, text TEXT NOT NULL, search TEXT NOT NULL, truncated "
      "INTEGER NOT NULL);CREATE INDEX IF NOT EXISTS history_time ON records(captured_at DESC,id DESC);"
      "CREATE INDEX IF NOT EXISTS history_app ON records(bundle_id,captured_at DESC)",
      nullptr, nullptr, nullptr);
  return db;
}

void plain_insert(sqlite3_stmt* st, const ComputerHistoryRecord& r, const std::string& folded) {
  sqlite3_bind_text(st, 1, r.id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, r.captured_at);
  sqlite3_bind_text(st, 3, r.bundle_id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, r.application.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 5, r.text.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 6, folded.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 7, 0);
  sqlite3_step(st);
  sqlite3_reset(st);
}

constexpr const char* kInsert = "INSERT INTO records VALUES (?,?,?,?,?,?,?)";

void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty())
    return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

constexpr std::int64_t kPeriod = 15'000;  // the collector's period, in milliseconds
constexpr std::uint32_t kRetention = 7;

// A store folder filled to the cap with the captures of the last 2,000 periods before kNow.
void fill_to_the_cap(const fs::path& dir) {
  auto c = store::detail::open(dir);
  (void)store::detail::execute(**c, "BEGIN IMMEDIATE");
  for (std::int64_t i = 0; i < store::record_cap; ++i) {
    auto r = capture(i * 4, kNow - (store::record_cap - i) * kPeriod);
    r.text = store::sanitize_text(r.text).text;
    (void)store::detail::insert_unless_repeat(**c, r, kNow, kRetention, nullptr);
  }
  (void)store::detail::execute(**c, "COMMIT");
}

// Plain SQLite on a kept connection with every statement the store's rules need prepared once: the
// retention and the cap pruned, the count, the repeat look-up, the insert and the first page.
struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt *old = nullptr, *count = nullptr, *beyond = nullptr, *newest = nullptr, *insert = nullptr,
               *page = nullptr;
  explicit Plain(const fs::path& file) : db(plain_open(file)) {
    auto prepare = [&](const char* sql, sqlite3_stmt** st) { sqlite3_prepare_v2(db, sql, -1, st, nullptr); };
    prepare("DELETE FROM records WHERE captured_at < ?", &old);
    prepare("SELECT COUNT(*) FROM records", &count);
    prepare(
        "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY captured_at DESC, id DESC LIMIT -1 "
        "OFFSET 2000)",
        &beyond);
    prepare("SELECT text,captured_at,bundle_id FROM records ORDER BY captured_at DESC,id DESC LIMIT 1",
            &newest);
    prepare(kInsert, &insert);
    prepare(
        "SELECT id,captured_at,bundle_id,application,text,truncated FROM records WHERE 1=1 ORDER BY "
        "captured_at DESC,id DESC LIMIT ?",
        &page);
  }
  ~Plain() {
    for (auto* st : {old, count, beyond, newest, insert, page})
      sqlite3_finalize(st);
    sqlite3_close(db);
  }
  std::int64_t counted() {
    sqlite3_step(count);
    const std::int64_t n = sqlite3_column_int64(count, 0);
    sqlite3_reset(count);
    return n;
  }
  void prune(std::int64_t now) {
    sqlite3_bind_int64(old, 1, now - kRetention * store::day_ms);
    sqlite3_step(old);
    sqlite3_reset(old);
    if (counted() <= store::record_cap)
      return;
    sqlite3_step(beyond);
    sqlite3_reset(beyond);
  }
  bool record(const ComputerHistoryRecord& r, std::int64_t now) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    prune(now);
    bool repeat = false;
    if (sqlite3_step(newest) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(newest, 0));
      const auto* bundle = reinterpret_cast<const char*>(sqlite3_column_text(newest, 2));
      repeat = text != nullptr && bundle != nullptr && r.text == text && r.bundle_id == bundle &&
               now - sqlite3_column_int64(newest, 1) < store::duplicate_window_ms;
    }
    sqlite3_reset(newest);
    if (!repeat) {
      plain_insert(insert, r, store::search_form(r.text));
      prune(now);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return !repeat;
  }
  std::vector<ComputerHistoryRecord> first_page() {
    const auto text = [&](int column) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(page, column));
      return bytes == nullptr
                 ? std::string()
                 : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(page, column)));
    };
    std::vector<ComputerHistoryRecord> out;
    out.reserve(51);
    sqlite3_bind_int64(page, 1, 51);
    while (sqlite3_step(page) == SQLITE_ROW)
      out.push_back(ComputerHistoryRecord{.id = text(0),
                                          .captured_at = sqlite3_column_int64(page, 1),
                                          .bundle_id = text(2),
                                          .application = text(3),
                                          .text = text(4),
                                          .truncated = sqlite3_column_int64(page, 5) != 0});
    sqlite3_reset(page);
    out.resize(std::min<std::size_t>(out.size(), 50));
    return out;
  }
};

// One capture every period from kNow on, as the collector records them.
void CaptureStore(benchmark::State& state) {
  Folder folder;
  const fs::path dir = folder.path / "computer-history";
  fill_to_the_cap(dir);
  store::Store s(dir);
  std::int64_t i = 0, stored = 0;
  for (auto _ : state) {
    const std::int64_t at = kNow + i * kPeriod;
    auto r = s.append_record(capture(i, at), at, kRetention, nullptr, nullptr);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    stored += *r ? 1 : 0;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
}
BENCHMARK(CaptureStore)->Unit(benchmark::kMicrosecond);

// The same capture through plain SQLite; the text is cleaned before the clock runs (the store cleans
// its own inside).
void CapturePlainSqlite(benchmark::State& state) {
  Folder folder;
  const fs::path dir = folder.path / "computer-history";
  fill_to_the_cap(dir);
  Plain plain(dir / "history.sqlite3");
  std::int64_t i = 0, stored = 0;
  for (auto _ : state) {
    const std::int64_t at = kNow + i * kPeriod;
    state.PauseTiming();
    auto r = capture(i, at);
    r.text = store::sanitize_text(r.text).text;
    state.ResumeTiming();
    stored += plain.record(r, at) ? 1 : 0;
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stored"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
}
BENCHMARK(CapturePlainSqlite)->Unit(benchmark::kMicrosecond);

struct AtTheCap {
  Folder folder;
  fs::path dir = folder.path / "computer-history";
  AtTheCap() { fill_to_the_cap(dir); }
};

AtTheCap& at_the_cap() {
  static AtTheCap s;
  return s;
}

template <typename Call>
void timed(benchmark::State& state, Call&& call) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("the operation failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_latency(state, micros);
}

// What a status reads of the store: the pruning, then the count.
void StatusStore(benchmark::State& state) {
  store::Store s(at_the_cap().dir);
  timed(state,
        [&] { return s.count_records(kNow, kRetention) == static_cast<std::uint32_t>(store::record_cap); });
}
BENCHMARK(StatusStore)->Unit(benchmark::kMicrosecond);

void StatusPlainSqlite(benchmark::State& state) {
  Plain plain(at_the_cap().dir / "history.sqlite3");
  timed(state, [&] {
    plain.prune(kNow);
    return plain.counted() == store::record_cap;
  });
}
BENCHMARK(StatusPlainSqlite)->Unit(benchmark::kMicrosecond);

// A query's first page: the pruning, then 50 records newest first.
void FirstPageStore(benchmark::State& state) {
  store::Store s(at_the_cap().dir);
  const ComputerHistoryQuery q;
  timed(state, [&] {
    auto page = s.search(q, kNow, kRetention);
    benchmark::DoNotOptimize(page);
    return page && page->records.size() == 50;
  });
}
BENCHMARK(FirstPageStore)->Unit(benchmark::kMicrosecond);

void FirstPagePlainSqlite(benchmark::State& state) {
  Plain plain(at_the_cap().dir / "history.sqlite3");
  timed(state, [&] {
    plain.prune(kNow);
    auto page = plain.first_page();
    benchmark::DoNotOptimize(page);
    return page.size() == 50;
  });
}
BENCHMARK(FirstPagePlainSqlite)->Unit(benchmark::kMicrosecond);

// One store of 100,000 rows, made once, shared by the query benchmarks.
struct LargeStore {
  Folder folder;
  fs::path dir = folder.path / "computer-history";
  LargeStore() {
    sqlite3_close(plain_open(dir / "history.sqlite3"));
    { auto made = store::detail::open(dir); }  // the store's own schema and pragmas
    sqlite3* db = plain_open(dir / "history.sqlite3");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < 100'000; ++i) {
      auto r = capture(i * 4, kNow - i * 1000);  // no repeats
      if (i % 5000 == 0)
        r.text += " Rare-Marker";
      plain_insert(st, r, store::search_form(r.text));
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

LargeStore& large() {
  static LargeStore s;
  return s;
}

ComputerHistoryQuery query_kind(int kind) {
  ComputerHistoryQuery q;
  if (kind == 1)
    q.search = "rare-marker";
  if (kind == 2)
    q.bundle_id = "org.example.editor1";
  return q;
}

void Query100kStore(benchmark::State& state) {
  auto& s = large();
  auto connection = store::detail::open(s.dir);
  if (!connection) {
    state.SkipWithError(connection.error().c_str());
    return;
  }
  const ComputerHistoryQuery q = query_kind(static_cast<int>(state.range(0)));
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = store::detail::select_page(**connection, q);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    found = page ? page->records.size() : 0;
  }
  state.counters["records"] = static_cast<double>(found);
  report_latency(state, micros);
}
BENCHMARK(Query100kStore)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void Query100kPlainSqlite(benchmark::State& state) {
  auto& s = large();
  sqlite3* db = plain_open(s.dir / "history.sqlite3");
  const int kind = static_cast<int>(state.range(0));
  std::string sql = "SELECT id,captured_at,bundle_id,application,text,truncated FROM records WHERE 1=1";
  if (kind == 1)
    sql += " AND instr(search,?) > 0";
  if (kind == 2)
    sql += " AND bundle_id = ?";
  sql += " ORDER BY captured_at DESC,id DESC LIMIT 51";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (kind == 1)
    sqlite3_bind_text(st, 1, "rare-marker", -1, SQLITE_STATIC);
  if (kind == 2)
    sqlite3_bind_text(st, 1, "org.example.editor1", -1, SQLITE_STATIC);
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    found = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(st, 4));
      ++found;
    }
    sqlite3_reset(st);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["records"] = static_cast<double>(found > 50 ? 50 : found);
  report_latency(state, micros);
}
BENCHMARK(Query100kPlainSqlite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The same SQL through plain SQLite, handing out the page the store hands out: each row's five
// columns copied into a record (without the store's UTF-8 check of each text).
void Query100kPlainSqliteRecords(benchmark::State& state) {
  auto& s = large();
  sqlite3* db = plain_open(s.dir / "history.sqlite3");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT id,captured_at,bundle_id,application,text,truncated FROM records WHERE 1=1 ORDER BY "
      "captured_at DESC,id DESC LIMIT 51",
      -1, &st, nullptr);
  const auto text = [&](int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
    return bytes == nullptr ? std::string()
                            : std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(st, column)));
  };
  std::vector<double> micros;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ComputerHistoryRecord> page;
    page.reserve(51);
    while (sqlite3_step(st) == SQLITE_ROW)
      page.push_back(ComputerHistoryRecord{.id = text(0),
                                           .captured_at = sqlite3_column_int64(st, 1),
                                           .bundle_id = text(2),
                                           .application = text(3),
                                           .text = text(4),
                                           .truncated = sqlite3_column_int64(st, 5) != 0});
    sqlite3_reset(st);
    page.resize(std::min<std::size_t>(page.size(), 50));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    found = page.size();
    benchmark::DoNotOptimize(page);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["records"] = static_cast<double>(found);
  report_latency(state, micros);
}
BENCHMARK(Query100kPlainSqliteRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
