// The history store against plain SQLite on the same machine, in one run:
// - one append as the collector makes it (its own connection, checks, transaction, pruning, repeat
//   look-up), next to a plain open-insert-commit-close of the same row;
// - batched inserts with the repeat look-up and pruning on one connection in one transaction, next to
//   plain SQLite doing the same work through reused statements (same pragmas, schema and indexes);
// - a search over 100,000 rows (first page, a term that matches rarely, one application), next to the
//   same SQL through plain SQLite (stepped only, and for the first page also copied into the same
//   records the store hands out), with the median and 99th percentile per call as counters;
// - the full search and count at the store's real scale (2,000 records), pruning included.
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

void AppendRecordStore(benchmark::State& state) {
  Folder folder;
  const fs::path dir = folder.path / "computer-history";
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::int64_t at = kNow + i * 15'000;
    auto r = store::append_record(dir, capture(i, at), at, 7, nullptr, nullptr);
    if (!r)
      state.SkipWithError(r.error().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AppendRecordStore)->Unit(benchmark::kMicrosecond);

void AppendRecordPlainSqlite(benchmark::State& state) {
  Folder folder;
  const fs::path file = folder.path / "plain.sqlite3";
  sqlite3_close(plain_open(file));
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto r = capture(i, kNow + i * 15'000);
    const std::string folded = store::search_form(r.text);
    sqlite3* db = plain_open(file);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
    plain_insert(st, r, folded);
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(AppendRecordPlainSqlite)->Unit(benchmark::kMicrosecond);

constexpr int kBatch = 1000;

void BatchedInsertStore(benchmark::State& state) {
  Folder folder;
  auto connection = store::detail::open(folder.path / "computer-history");
  if (!connection) {
    state.SkipWithError(connection.error().c_str());
    return;
  }
  std::int64_t i = 0;
  std::int64_t stored = 0;
  std::vector<ComputerHistoryRecord> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int k = 0; k < kBatch; ++k, ++i)
      batch.push_back(capture(i, kNow + i));
    for (auto& r : batch)
      r.text = store::sanitize_text(r.text).text;
    state.ResumeTiming();
    (void)store::detail::execute(**connection, "BEGIN IMMEDIATE");
    (void)store::detail::prune(**connection, kNow + i, 7);
    auto inserted = store::detail::insert_batch(**connection, batch, kNow + i, 7);
    if (!inserted) {
      state.SkipWithError(inserted.error().c_str());
      break;
    }
    stored += static_cast<std::int64_t>(*inserted);
    (void)store::detail::execute(**connection, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["stored"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BatchedInsertStore)->Unit(benchmark::kMillisecond);

// Plain SQLite doing the work the store's rules need, written as one would by hand: one reused
// statement each for the repeat look-up and the insert, and the retention and the record cap pruned
// once before and once after the batch. The search form is made before the clock runs, as the
// records are (the store makes its own inside).
void BatchedInsertPlainSqlite(benchmark::State& state) {
  Folder folder;
  sqlite3* db = plain_open(folder.path / "plain.sqlite3");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kInsert, -1, &st, nullptr);
  sqlite3_stmt* newest = nullptr;
  sqlite3_prepare_v2(
      db, "SELECT text,captured_at,bundle_id FROM records ORDER BY captured_at DESC,id DESC LIMIT 1", -1,
      &newest, nullptr);
  sqlite3_stmt* old = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM records WHERE captured_at < ?", -1, &old, nullptr);
  sqlite3_stmt* beyond = nullptr;
  sqlite3_prepare_v2(
      db,
      "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY captured_at DESC, id DESC "
      "LIMIT -1 OFFSET 2000)",
      -1, &beyond, nullptr);
  const auto prune = [&](std::int64_t now) {
    sqlite3_bind_int64(old, 1, now - 7 * store::day_ms);
    sqlite3_step(old);
    sqlite3_reset(old);
    sqlite3_step(beyond);
    sqlite3_reset(beyond);
  };
  std::int64_t i = 0;
  std::int64_t stored = 0;
  std::vector<ComputerHistoryRecord> batch;
  std::vector<std::string> folded;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    folded.clear();
    for (int k = 0; k < kBatch; ++k, ++i) {
      batch.push_back(capture(i, kNow + i));
      batch.back().text = store::sanitize_text(batch.back().text).text;
      folded.push_back(store::search_form(batch.back().text));
    }
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    prune(kNow + i);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto& r = batch[k];
      bool repeat = false;
      if (sqlite3_step(newest) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(newest, 0));
        const auto* bundle = reinterpret_cast<const char*>(sqlite3_column_text(newest, 2));
        repeat = text != nullptr && bundle != nullptr && r.text == text && r.bundle_id == bundle &&
                 kNow + i - sqlite3_column_int64(newest, 1) < store::duplicate_window_ms;
      }
      sqlite3_reset(newest);
      if (!repeat) {
        plain_insert(st, r, folded[k]);
        ++stored;
      }
    }
    prune(kNow + i);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* s : {st, newest, old, beyond})
    sqlite3_finalize(s);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["stored"] =
      benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BatchedInsertPlainSqlite)->Unit(benchmark::kMillisecond);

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

void report_latency(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty())
    return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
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

// The operations as the commands run them, at the record cap.
struct FullStore {
  Folder folder;
  fs::path dir = folder.path / "computer-history";
  FullStore() {
    auto c = store::detail::open(dir);
    (void)store::detail::execute(**c, "BEGIN IMMEDIATE");
    for (std::int64_t i = 0; i < 2000; ++i) {
      auto r = capture(i * 4, kNow - i * 15'000);
      r.text = store::sanitize_text(r.text).text;
      (void)store::detail::insert_unless_repeat(**c, r, kNow, 7, nullptr);
    }
    (void)store::detail::execute(**c, "COMMIT");
  }
};

void SearchAtTheCap(benchmark::State& state) {
  static FullStore s;
  ComputerHistoryQuery q = query_kind(static_cast<int>(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto page = store::search(s.dir, q, kNow, 7);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!page)
      state.SkipWithError(page.error().c_str());
  }
  report_latency(state, micros);
}
BENCHMARK(SearchAtTheCap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void CountAtTheCap(benchmark::State& state) {
  static FullStore s;
  for (auto _ : state) {
    auto n = store::count_records(s.dir, kNow, 7);
    if (!n)
      state.SkipWithError(n.error().c_str());
  }
}
BENCHMARK(CountAtTheCap)->Unit(benchmark::kMicrosecond);

}  // namespace
