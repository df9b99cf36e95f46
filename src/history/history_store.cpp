#include "history/history_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/late_library.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "computer/desktop_windows.hpp"
#include "computer/storage.hpp"
#include "history/history_policy.hpp"
#include "history/history_store_detail.hpp"
#include "wire/wire.hpp"

namespace computer_history_store {

namespace fs = std::filesystem;
namespace storage = computer::storage;
using Failure = std::unexpected<std::string>;

namespace {

std::atomic<std::int64_t> busy_timeout_ms{busy_timeout.count()};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t retention_cutoff(std::int64_t now, std::uint32_t retention_days) {
  std::int64_t span = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(retention_days), day_ms, &span))
    span = std::numeric_limits<std::int64_t>::max();
  return saturating_sub(now, span);
}

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0)
      return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80)
      return false;
  return true;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The bytes of a record's application id: the store takes nothing but these before it binds them.
bool plain_bundle_id(std::string_view id) {
  if (id.empty() || id.size() > 200)
    return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace

namespace detail {

class Connection {
 public:
  Connection(sqlite3* db, fs::path dir) : db(db), dir(std::move(dir)) {}
  ~Connection() {
    for (auto& [sql, kept] : statements)
      sqlite3_finalize(kept.statement);
    if (db != nullptr)
      sqlite3_close(db);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Remembers a result that means the file itself is unusable.
  void note(int rc) {
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB)
      damaged = true;
  }

  // A statement prepared on this connection, kept for the next use of the same SQL text: compiling
  // one costs more than a short step does, and a batch runs the same few texts once per record.
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  sqlite3* db;
  fs::path dir;
  bool damaged = false;
  // The database file this connection has open, to tell it from one put in its place later.
  dev_t device = 0;
  ino_t inode = 0;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> statements;
};

void CloseConnection::operator()(Connection* connection) const noexcept {
  delete connection;
}

}  // namespace detail

namespace {

using detail::Connection;
using detail::ConnectionPtr;

struct Integer {
  std::int64_t value;
};
struct Text {
  std::string_view value;
};
using Parameter = std::variant<Integer, Text>;

// A statement with the zero-terminated copies of its text parameters. The library binds them without
// copying, so each copy sits in its own heap block that moves with nothing. A statement the connection
// keeps goes back to it reset, its parameters unbound before their copies go; any other is finalised.
class PreparedStatement {
 public:
  PreparedStatement() = default;
  PreparedStatement(PreparedStatement&& o) noexcept
      : statement_(std::exchange(o.statement_, nullptr)),
        kept_(std::exchange(o.kept_, nullptr)),
        texts_(std::move(o.texts_)) {}
  PreparedStatement& operator=(PreparedStatement&&) = delete;
  ~PreparedStatement() {
    if (statement_ == nullptr)
      return;
    if (kept_ == nullptr) {
      sqlite3_finalize(statement_);
      return;
    }
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    kept_->in_use = false;
  }
  sqlite3_stmt* get() const { return statement_; }

 private:
  friend std::expected<PreparedStatement, std::string> prepare(Connection&, std::string_view,
                                                               const std::vector<Parameter>&);
  sqlite3_stmt* statement_ = nullptr;
  Connection::Kept* kept_ = nullptr;
  std::vector<std::unique_ptr<char[]>> texts_;
};

std::expected<PreparedStatement, std::string> prepare(Connection& connection, std::string_view sql,
                                                      const std::vector<Parameter>& parameters) {
  if (sql.find('\0') != std::string_view::npos)
    return base::fail(internal_query_text);
  PreparedStatement out;
  out.texts_.reserve(parameters.size());
  for (const auto& p : parameters) {
    if (const auto* text = std::get_if<Text>(&p)) {
      if (text->value.find('\0') != std::string_view::npos)
        return base::fail(invalid_character_text);
      auto copy = std::make_unique<char[]>(text->value.size() + 1);
      text->value.copy(copy.get(), text->value.size());
      copy[text->value.size()] = '\0';
      out.texts_.push_back(std::move(copy));
    } else {
      out.texts_.push_back(nullptr);
    }
  }
  if (auto kept = connection.statements.find(sql);
      kept != connection.statements.end() && !kept->second.in_use) {
    out.statement_ = kept->second.statement;
    out.kept_ = &kept->second;
    out.kept_->in_use = true;
  } else {
    const std::string statement_text(sql);
    const int rc = sqlite3_prepare_v2(connection.db, statement_text.c_str(), -1, &out.statement_, nullptr);
    if (rc != SQLITE_OK) {
      connection.note(rc);
      return base::fail(prepare_text);
    }
    // A text already kept but in use (a statement run inside another's steps) gets one of its own.
    if (kept == connection.statements.end() && out.statement_ != nullptr) {
      out.kept_ = &connection.statements.emplace(statement_text, Connection::Kept{out.statement_, true})
                       .first->second;
    }
  }
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const int position = static_cast<int>(i + 1);
    int bound = SQLITE_OK;
    if (const auto* integer = std::get_if<Integer>(&parameters[i]))
      bound = sqlite3_bind_int64(out.statement_, position, integer->value);
    else
      bound = sqlite3_bind_text(out.statement_, position, out.texts_[i].get(),
                                static_cast<int>(std::get<Text>(parameters[i]).value.size()), SQLITE_STATIC);
    if (bound != SQLITE_OK)
      return base::fail(bind_text);
  }
  return out;
}

std::expected<void, std::string> execute(Connection& connection, std::string_view sql,
                                         const std::vector<Parameter>& parameters) {
  auto statement = prepare(connection, sql, parameters);
  if (!statement)
    return Failure(std::move(statement.error()));
  for (;;) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_ROW)
      continue;
    if (rc == SQLITE_DONE)
      return {};
    connection.note(rc);
    return base::fail(operation_text);
  }
}

std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* bytes = sqlite3_column_text(statement, column);
  if (bytes == nullptr)
    return {};
  const int size = sqlite3_column_bytes(statement, column);
  if (size <= 0)
    return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  // Window texts are mostly ASCII, which is valid UTF-8 as it stands: eight bytes are looked at
  // together, and only a text with another byte in it is walked character by character.
  if (all_ascii(text))
    return std::string(text);
  return base::utf8_lossy(text);
}

// Each database file, when it exists, is a private regular file.
std::expected<void, std::string> check_files(const fs::path& dir) {
  for (auto name : database_files) {
    auto file = storage::read_private_file(dir / std::string(name));
    if (!file && !file.error().not_found)
      return base::fail(files_text);
  }
  return {};
}

// A damaged database, with its journal, moved to names of its own beside it; the shared-memory index
// holds nothing of its own and goes. Best effort: a failure leaves the files where they are.
void set_aside(const fs::path& dir) {
  const std::string tag = std::string(database_file) + ".damaged-" + base::uuid_v4();
  std::error_code ec;
  fs::rename(dir / std::string(database_file), dir / tag, ec);
  fs::rename(dir / "history.sqlite3-wal", dir / (tag + "-wal"), ec);
  fs::rename(dir / "history.sqlite3-journal", dir / (tag + "-journal"), ec);
  fs::remove(dir / "history.sqlite3-shm", ec);
  storage::sync_folder(dir);
}

// The connection closed, and a failure told as it happened, except that a damaged database is moved
// aside and named as such.
Failure close_failing(ConnectionPtr connection, std::string error) {
  const bool damaged = connection->damaged;
  const fs::path dir = connection->dir;
  connection.reset();
  if (!damaged)
    return Failure(std::move(error));
  set_aside(dir);
  return base::fail(damaged_text);
}

}  // namespace

namespace detail {

std::expected<ConnectionPtr, std::string> open(const fs::path& dir) {
  if (auto ok = storage::create_private_dir(dir); !ok)
    return Failure(std::move(ok.error()));
  if (auto ok = check_files(dir); !ok)
    return Failure(std::move(ok.error()));
  const fs::path path = dir / std::string(database_file);
  if (auto created = storage::create_private_file(path, false); !created)
    return Failure(std::move(created.error()));
  // The folders above the application's own may be links (SQLite's no-follow open refuses any).
  const std::string path_text_utf8 = storage::resolve_above_own_root(path).string();
  if (!base::utf8_valid(path_text_utf8) || path_text_utf8.find('\0') != std::string::npos)
    return base::fail(path_text);
  // The database library is opened on first use; a missing one fails the open (its reason is logged).
  if (base::late::unavailable(base::late::Library::sqlite))
    return base::fail(open_text);
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path_text_utf8.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    if (db != nullptr)
      sqlite3_close(db);
    return base::fail(open_text);
  }
  ConnectionPtr connection(new Connection(db, dir));
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout_ms.load(std::memory_order_relaxed)));
  static constexpr std::string_view setup[] = {
      // The rollback journal exists only while a write changes pages, so a read (and a prune that
      // finds nothing to delete) needs no new file and still works on a full disk. A database left
      // in another mode is switched back here and stays readable.
      "PRAGMA journal_mode=DELETE",
      "PRAGMA secure_delete=ON",
      "PRAGMA temp_store=MEMORY",
      "PRAGMA max_page_count=16384",
      "CREATE TABLE IF NOT EXISTS records (id TEXT PRIMARY KEY, captured_at INTEGER NOT NULL, bundle_id TEXT "
      "NOT NULL, application TEXT NOT NULL, text TEXT NOT NULL, search TEXT NOT NULL, truncated INTEGER NOT "
      "NULL)",
      "CREATE INDEX IF NOT EXISTS history_time ON records(captured_at DESC,id DESC)",
      "CREATE INDEX IF NOT EXISTS history_app ON records(bundle_id,captured_at DESC)",
  };
  for (auto sql : setup)
    if (auto ok = computer_history_store::execute(*connection, sql, {}); !ok)
      return close_failing(std::move(connection), std::move(ok.error()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return close_failing(std::move(connection), std::string(open_text));
  connection->device = st.st_dev;
  connection->inode = st.st_ino;
  return connection;
}

std::expected<void, std::string> execute(Connection& connection, std::string_view sql) {
  return computer_history_store::execute(connection, sql, {});
}

std::expected<void, std::string> prune(Connection& connection, std::int64_t now,
                                       std::optional<std::uint32_t> retention_days) {
  // Without a retention the student saved, nothing is deleted.
  if (!retention_days)
    return {};
  // A record dated more than a minute after now (kept while the clock was fast, set right since)
  // goes with the old ones: left, it would stay the newest record, and the repeat look-up, which
  // compares only that one, would store an unchanged window again at every collection.
  const std::int64_t cutoff = retention_cutoff(now, *retention_days);
  const std::int64_t limit = saturating_add(now, future_tolerance_ms);
  if (auto ok = computer_history_store::execute(
          connection, "DELETE FROM records WHERE captured_at < ? OR captured_at > ?",
          {Integer{cutoff}, Integer{limit}});
      !ok)
    return ok;
  // The count reads the pages of the smallest index without stepping through its rows, where the
  // delete walks 2,000 of them only to learn that nothing lies beyond: it runs when something does.
  {
    auto counted = prepare(connection, "SELECT COUNT(*) FROM records", {});
    if (!counted)
      return Failure(std::move(counted.error()));
    const int rc = sqlite3_step(counted->get());
    if (rc != SQLITE_ROW) {
      connection.note(rc);
      return base::fail(operation_text);
    }
    if (sqlite3_column_int64(counted->get(), 0) <= record_cap)
      return {};
  }
  return computer_history_store::execute(connection,
                                         "DELETE FROM records WHERE id IN (SELECT id FROM records ORDER BY "
                                         "captured_at DESC, id DESC LIMIT -1 OFFSET ?)",
                                         {Integer{record_cap}});
}

namespace {

// The repeat look-up against the newest record, `still_current`, then the insert unless it was a
// repeat. True when inserted.
std::expected<bool, std::string> look_up_and_insert(Connection& connection,
                                                    const ComputerHistoryRecord& record, std::int64_t now,
                                                    const Check& still_current) {
  bool repeat = false;
  {
    auto newest = prepare(
        connection,
        "SELECT text,captured_at,bundle_id FROM records ORDER BY captured_at DESC,id DESC LIMIT 1", {});
    if (!newest)
      return Failure(std::move(newest.error()));
    const int rc = sqlite3_step(newest->get());
    if (rc == SQLITE_ROW) {
      repeat = column_text(newest->get(), 0) == record.text &&
               column_text(newest->get(), 2) == record.bundle_id &&
               saturating_sub(now, sqlite3_column_int64(newest->get(), 1)) < duplicate_window_ms;
    } else if (rc != SQLITE_DONE) {
      connection.note(rc);
      return base::fail(operation_text);
    }
  }
  if (still_current)
    if (auto ok = still_current(); !ok)
      return Failure(std::move(ok.error()));
  if (repeat)
    return false;
  const std::string folded = search_form(record.text);
  if (auto ok = computer_history_store::execute(
          connection, "INSERT INTO records VALUES (?,?,?,?,?,?,?)",
          {Text{record.id}, Integer{record.captured_at}, Text{record.bundle_id}, Text{record.application},
           Text{record.text}, Text{folded}, Integer{record.truncated ? 1 : 0}});
      !ok)
    return Failure(std::move(ok.error()));
  return true;
}

}  // namespace

std::expected<bool, std::string> insert_unless_repeat(Connection& connection,
                                                      const ComputerHistoryRecord& record, std::int64_t now,
                                                      std::uint32_t retention_days,
                                                      const Check& still_current) {
  auto inserted = look_up_and_insert(connection, record, now, still_current);
  if (!inserted || !*inserted)
    return inserted;
  if (auto ok = prune(connection, now, retention_days); !ok)
    return Failure(std::move(ok.error()));
  return true;
}

std::expected<ComputerHistoryPage, std::string> select_page(Connection& connection,
                                                            const ComputerHistoryQuery& query) {
  std::string sql = "SELECT id,captured_at,bundle_id,application,text,truncated FROM records WHERE 1=1";
  std::vector<Parameter> parameters;
  // The texts the parameters point into live until the statement is prepared and bound.
  std::string term;
  std::string cursor_id;
  if (const std::string_view trimmed = base::trim(query.search); !trimmed.empty()) {
    term = search_form(trimmed);
    sql += " AND instr(search,?) > 0";
    parameters.push_back(Text{term});
  }
  if (query.bundle_id) {
    sql += " AND bundle_id = ?";
    parameters.push_back(Text{*query.bundle_id});
  }
  if (query.since) {
    sql += " AND captured_at >= ?";
    parameters.push_back(Integer{*query.since});
  }
  if (query.until) {
    sql += " AND captured_at <= ?";
    parameters.push_back(Integer{*query.until});
  }
  if (query.cursor) {
    // Ids are compared as the text the store wrote; a cursor written in another UUID form is put in
    // that form first, so that it continues exactly after the record it names.
    cursor_id = computer_history::policy::canonical_uuid(query.cursor->id).value_or(query.cursor->id);
    sql += " AND (captured_at < ? OR (captured_at = ? AND id < ?))";
    parameters.push_back(Integer{query.cursor->captured_at});
    parameters.push_back(Integer{query.cursor->captured_at});
    parameters.push_back(Text{cursor_id});
  }
  const std::uint32_t limit = computer_history::policy::effective_limit(query);
  sql += " ORDER BY captured_at DESC,id DESC LIMIT ?";
  parameters.push_back(Integer{static_cast<std::int64_t>(limit) + 1});

  auto statement = prepare(connection, sql, parameters);
  if (!statement)
    return Failure(std::move(statement.error()));
  ComputerHistoryPage page;
  page.records.reserve(limit + 1);
  for (;;) {
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_DONE)
      break;
    if (rc != SQLITE_ROW) {
      connection.note(rc);
      return base::fail(operation_text);
    }
    sqlite3_stmt* row = statement->get();
    page.records.push_back(ComputerHistoryRecord{.id = column_text(row, 0),
                                                 .captured_at = sqlite3_column_int64(row, 1),
                                                 .bundle_id = column_text(row, 2),
                                                 .application = column_text(row, 3),
                                                 .text = column_text(row, 4),
                                                 .truncated = sqlite3_column_int64(row, 5) != 0});
  }
  if (page.records.size() > limit) {
    page.records.resize(limit);
    page.cursor = computer_history::policy::ComputerHistoryCursor{
        .captured_at = page.records.back().captured_at, .id = page.records.back().id};
  }
  return page;
}

}  // namespace detail

SanitizedText sanitize_text(std::string_view text) {
  const std::string source = base::utf8_lossy(text);
  SanitizedText out;
  std::string_view rest = source;
  while (!rest.empty()) {
    const auto decoded = base::utf8_decode_one(rest);
    const std::size_t length = decoded ? decoded->length : 1;
    const char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    if (c == U'\t' || c == U'\n' || !is_control(c)) {
      if (out.text.size() + length > text_limit_bytes) {
        out.cut = true;
        break;
      }
      out.text.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  out.text = std::string(base::trim(out.text));
  return out;
}

std::string strip_controls(std::string_view text, std::size_t limit) {
  const std::string source = base::utf8_lossy(text);
  std::string out;
  std::string_view rest = source;
  for (std::size_t taken = 0; taken < limit && !rest.empty(); ++taken) {
    const auto decoded = base::utf8_decode_one(rest);
    const std::size_t length = decoded ? decoded->length : 1;
    if (!decoded || !is_control(decoded->code_point))
      out.append(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  return out;
}

std::string search_form(std::string_view text) {
  // Plain ASCII lowers byte by byte to what the Unicode conversion gives (only A to Z change), without
  // opening the library's case map for every record.
  if (all_ascii(text))
    return base::ascii_lower(text);
  return computer::windows::unicode_lower(text);
}

Store::Store(fs::path dir) : dir_(std::move(dir)) {}
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

void Store::close() noexcept {
  connection_.reset();
}

std::expected<Connection*, std::string> Store::connection() {
  if (connection_) {
    // The checks an open makes, made again: the folder and the files may have been changed by
    // something else since the last operation.
    auto still = [&]() -> std::expected<bool, std::string> {
      if (auto ok = storage::create_private_dir(dir_); !ok)
        return Failure(std::move(ok.error()));
      if (auto ok = check_files(dir_); !ok)
        return Failure(std::move(ok.error()));
      struct stat st {};
      return ::lstat((dir_ / std::string(database_file)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             st.st_dev == connection_->device && st.st_ino == connection_->inode;
    }();
    if (!still) {
      connection_.reset();
      return Failure(std::move(still.error()));
    }
    if (*still)
      return connection_.get();
    connection_.reset();
  }
  auto opened = detail::open(dir_);
  if (!opened)
    return Failure(std::move(opened.error()));
  connection_ = std::move(*opened);
  return connection_.get();
}

std::expected<bool, std::string> Store::append_record(ComputerHistoryRecord record, std::int64_t now,
                                                      std::uint32_t retention_days,
                                                      const Check& still_current,
                                                      const CommitGuard& commit_guard) {
  SanitizedText cleaned = sanitize_text(record.text);
  if (cleaned.text.empty())
    return false;
  record.text = std::move(cleaned.text);
  record.truncated = record.truncated || cleaned.cut;
  record.application = strip_controls(record.application, application_limit_chars);
  if (!computer_history::policy::canonical_uuid(record.id) || !plain_bundle_id(record.bundle_id) ||
      record.captured_at > saturating_add(now, future_tolerance_ms) ||
      record.captured_at < retention_cutoff(now, retention_days))
    return base::fail(invalid_record_text);

  auto connected = connection();
  if (!connected)
    return Failure(std::move(connected.error()));
  Connection& c = **connected;
  if (auto ok = execute(c, "BEGIN IMMEDIATE", {}); !ok)
    return close_failing(std::move(connection_), std::move(ok.error()));

  auto stored = [&]() -> std::expected<bool, std::string> {
    if (auto ok = detail::prune(c, now, retention_days); !ok)
      return Failure(std::move(ok.error()));
    auto inserted = detail::insert_unless_repeat(c, record, now, retention_days, still_current);
    if (!inserted)
      return inserted;
    const Check commit = [&c]() { return execute(c, "COMMIT", {}); };
    if (auto ok = commit_guard ? commit_guard(commit) : commit(); !ok)
      return Failure(std::move(ok.error()));
    return *inserted;
  }();
  if (!stored) {
    // Everything of this call goes, its pruning included; a failed rollback changes nothing more.
    (void)execute(c, "ROLLBACK", {});
    return close_failing(std::move(connection_), std::move(stored.error()));
  }
  return stored;
}

std::expected<std::uint32_t, std::string> Store::count_records(std::int64_t now,
                                                               std::optional<std::uint32_t> retention_days) {
  auto connected = connection();
  if (!connected)
    return Failure(std::move(connected.error()));
  Connection& c = **connected;
  auto counted = [&]() -> std::expected<std::uint32_t, std::string> {
    if (auto ok = detail::prune(c, now, retention_days); !ok)
      return Failure(std::move(ok.error()));
    auto statement = prepare(c, "SELECT COUNT(*) FROM records", {});
    if (!statement)
      return Failure(std::move(statement.error()));
    const int rc = sqlite3_step(statement->get());
    if (rc == SQLITE_ROW)
      return static_cast<std::uint32_t>(sqlite3_column_int64(statement->get(), 0) & 0xffffffff);
    if (rc == SQLITE_DONE)
      return base::fail(count_text);
    c.note(rc);
    return base::fail(operation_text);
  }();
  if (!counted)
    return close_failing(std::move(connection_), std::move(counted.error()));
  return counted;
}

std::expected<ComputerHistoryPage, std::string> Store::search(const ComputerHistoryQuery& query,
                                                              std::int64_t now,
                                                              std::optional<std::uint32_t> retention_days) {
  if (auto ok = computer_history::policy::validate_query(query); !ok)
    return Failure(std::move(ok.error()));
  auto connected = connection();
  if (!connected)
    return Failure(std::move(connected.error()));
  Connection& c = **connected;
  if (auto ok = detail::prune(c, now, retention_days); !ok)
    return close_failing(std::move(connection_), std::move(ok.error()));
  auto page = detail::select_page(c, query);
  if (!page)
    return close_failing(std::move(connection_), std::move(page.error()));
  return page;
}

std::expected<void, std::string> Store::clear() {
  // The files go with nothing of ours still holding them.
  connection_.reset();
  if (auto ok = storage::create_private_dir(dir_); !ok)
    return ok;
  if (auto ok = check_files(dir_); !ok)
    return ok;
  for (auto name : database_files) {
    struct stat st {};
    if (::lstat((dir_ / std::string(name)).c_str(), &st) != 0)
      continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
      return base::fail(not_regular_text);
  }
  for (auto name : database_files)
    if (::unlink((dir_ / std::string(name)).c_str()) != 0 && errno != ENOENT)
      return base::fail(remove_text);
  auto opened = detail::open(dir_);
  if (!opened)
    return Failure(std::move(opened.error()));
  connection_ = std::move(*opened);
  return {};
}

std::expected<bool, std::string> append_record(const fs::path& dir, ComputerHistoryRecord record,
                                               std::int64_t now, std::uint32_t retention_days,
                                               const Check& still_current, const CommitGuard& commit_guard) {
  return Store(dir).append_record(std::move(record), now, retention_days, still_current, commit_guard);
}

std::expected<std::uint32_t, std::string> count_records(const fs::path& dir, std::int64_t now,
                                                        std::optional<std::uint32_t> retention_days) {
  return Store(dir).count_records(now, retention_days);
}

std::expected<ComputerHistoryPage, std::string> search(const fs::path& dir, const ComputerHistoryQuery& query,
                                                       std::int64_t now,
                                                       std::optional<std::uint32_t> retention_days) {
  return Store(dir).search(query, now, retention_days);
}

std::expected<void, std::string> clear(const fs::path& dir) {
  return Store(dir).clear();
}

std::expected<std::optional<ComputerHistoryPreferences>, std::string> read_saved_preferences(
    const fs::path& dir, std::string_view own_id) {
  auto file = storage::read_private_file(dir / std::string(computer_history::policy::preferences_file));
  if (!file) {
    if (file.error().not_found)
      return std::nullopt;
    return base::fail(preferences_unavailable_text);
  }
  std::string bytes;
  if (!storage::read_up_to(file->get(), preferences_limit_bytes + 1, bytes))
    return base::fail(preferences_unreadable_text);
  if (bytes.size() > preferences_limit_bytes)
    return base::fail(preferences_invalid_text);
  auto preferences = wire::from_json<ComputerHistoryPreferences>(bytes);
  if (!preferences)
    return base::fail(preferences_invalid_text);
  auto valid = computer_history::policy::validate_preferences(std::move(*preferences), own_id);
  if (!valid)
    return std::unexpected(std::move(valid.error()));
  return std::move(*valid);
}

std::expected<ComputerHistoryPreferences, std::string> read_preferences(const fs::path& dir,
                                                                        std::string_view own_id) {
  auto saved = read_saved_preferences(dir, own_id);
  if (!saved)
    return std::unexpected(std::move(saved.error()));
  return saved->value_or(computer_history::policy::default_preferences());
}

std::expected<void, std::string> save_preferences(const fs::path& dir,
                                                  const ComputerHistoryPreferences& preferences) {
  const std::string text = computer_history::policy::preferences_file_text(preferences);
  return storage::save_private_file(dir / std::string(computer_history::policy::preferences_file),
                                    "preferences", text, save_text, storage::create_dir_text);
}

namespace testing {

ScopedBusyTimeout::ScopedBusyTimeout(std::chrono::milliseconds timeout)
    : previous_(busy_timeout_ms.exchange(timeout.count())) {}

ScopedBusyTimeout::~ScopedBusyTimeout() {
  busy_timeout_ms.store(previous_.count());
}

}  // namespace testing

}  // namespace computer_history_store
