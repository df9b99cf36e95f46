#pragma once
// The history store: the recorded window texts in a private SQLite database and the history
// preferences in a private JSON file, both in one store folder ("computer-history").
//
// A `Store` keeps one connection to its folder's database for as long as it lives: the history
// state holds one for the program's life, its statements prepared once, and closes it at quit (or
// sooner at a failure; the next operation opens it again). Every operation is a blocking function, so
// callers run them on the blocking pool and hold their history state's store lock around each one
// (within one process there is never a second connection). The folder is owner-only (0700) and every
// file in it a private regular file (0600, one link, no symbolic link on the way), checked again
// before each operation; the database is opened without following links, and a database file that is
// no longer the one open (removed, moved or replaced) is opened anew. The free functions below do the
// same with a connection of their own for the one call.
//
// Records leave the store only by pruning (older than the retention, beyond the newest 2,000), which
// every append, count and search does first, and by clearing. A count or search that has no saved
// retention (no preferences file) prunes nothing; a record dated after now (the clock was set back)
// stays until the retention passes it.
// A database file that SQLite finds damaged or that is no database at all is never deleted: it is
// moved aside ("history.sqlite3.damaged-<id>", with its journal) for the user, the operation fails
// with `damaged_text`, and the next one starts an empty database.
//
// Every failure is one sentence for the front end; the library's own codes and messages stay inside.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history/computer_history_policy.hpp"

namespace computer_history_store {

using computer_history::policy::ComputerHistoryPage;
using computer_history::policy::ComputerHistoryPreferences;
using computer_history::policy::ComputerHistoryQuery;
using computer_history::policy::ComputerHistoryRecord;

inline constexpr std::string_view store_folder = "computer-history";
inline constexpr std::string_view database_file = "history.sqlite3";
// The database and its companions, in the order they are checked and removed.
inline constexpr std::string_view database_files[] = {"history.sqlite3", "history.sqlite3-journal",
                                                      "history.sqlite3-wal", "history.sqlite3-shm"};

inline constexpr std::int64_t day_ms = 86'400'000;
inline constexpr std::int64_t future_tolerance_ms = 60'000;
inline constexpr std::int64_t record_cap = 2000;
inline constexpr std::int64_t duplicate_window_ms = 300'000;
inline constexpr std::size_t text_limit_bytes = 8192;
inline constexpr std::size_t application_limit_chars = 200;
inline constexpr std::size_t preferences_limit_bytes = 65'536;
inline constexpr std::chrono::milliseconds busy_timeout{1000};
inline constexpr int max_page_count = 16'384;

inline constexpr std::string_view path_text = "The history storage path is invalid";
inline constexpr std::string_view open_text = "Could not open local computer history";
inline constexpr std::string_view files_text = "History database files must be private regular files";
inline constexpr std::string_view internal_query_text = "Invalid internal history query";
inline constexpr std::string_view invalid_character_text = "History text contains an invalid character";
inline constexpr std::string_view prepare_text = "Could not prepare the local history database";
inline constexpr std::string_view bind_text = "Could not bind the local history query";
inline constexpr std::string_view operation_text = "The local history database operation failed";
inline constexpr std::string_view invalid_record_text = "The captured history record is invalid";
inline constexpr std::string_view count_text = "Could not count local history records";
inline constexpr std::string_view not_regular_text = "History storage is not a regular private file";
inline constexpr std::string_view remove_text = "Could not remove the local history database";
inline constexpr std::string_view preferences_unavailable_text =
    "History preferences are unavailable; collection is stopped";
inline constexpr std::string_view preferences_unreadable_text = "History preferences could not be read";
inline constexpr std::string_view preferences_invalid_text =
    "History preferences are invalid; collection is stopped";
inline constexpr std::string_view encode_text = "Could not encode history preferences";
inline constexpr std::string_view save_text = "Could not save history preferences";
inline constexpr std::string_view damaged_text =
    "The local history database is damaged; it was kept aside and a new history will be started";

// A check without arguments: success or a sentence.
using Check = std::function<std::expected<void, std::string>()>;
// Receives the store's commit step and runs it only while the caller's collection is still current.
using CommitGuard = std::function<std::expected<void, std::string>(const Check& commit)>;

namespace detail {
class Connection;
struct CloseConnection {
  void operator()(Connection* connection) const noexcept;
};
using ConnectionPtr = std::unique_ptr<Connection, CloseConnection>;
}  // namespace detail

// The history database of one store folder, with its connection kept between operations. Not safe
// for two threads at once: the caller's store lock serialises the calls. The operations are those of
// the free functions below, with the same rules and sentences.
class Store {
 public:
  explicit Store(std::filesystem::path dir);
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  const std::filesystem::path& directory() const { return dir_; }
  std::expected<bool, std::string> append_record(ComputerHistoryRecord record, std::int64_t now,
                                                 std::uint32_t retention_days, const Check& still_current,
                                                 const CommitGuard& commit_guard);
  std::expected<std::uint32_t, std::string> count_records(std::int64_t now,
                                                          std::optional<std::uint32_t> retention_days);
  std::expected<ComputerHistoryPage, std::string> search(const ComputerHistoryQuery& query, std::int64_t now,
                                                         std::optional<std::uint32_t> retention_days);
  // Closes the connection, deletes the database files and opens an empty database.
  std::expected<void, std::string> clear();
  // Closes the connection (its statements first); the next operation opens it again.
  void close() noexcept;
  bool is_open() const noexcept { return static_cast<bool>(connection_); }

 private:
  // The open connection, checked, or a new one.
  std::expected<detail::Connection*, std::string> connection();

  std::filesystem::path dir_;
  detail::ConnectionPtr connection_;
};

// Cleans the text, checks the record, then in one write transaction: prunes, looks whether the newest
// record holds the same text of the same application within five minutes, runs `still_current`,
// inserts unless it was a repeat, prunes again and hands the commit to `commit_guard`. Any failure
// rolls the whole call back. True when the record was stored; false for an empty text (the database
// is then not even opened) or a repeat (whose pruning is still committed).
std::expected<bool, std::string> append_record(const std::filesystem::path& dir, ComputerHistoryRecord record,
                                               std::int64_t now, std::uint32_t retention_days,
                                               const Check& still_current, const CommitGuard& commit_guard);
// Prunes (not at all without a retention), then counts.
std::expected<std::uint32_t, std::string> count_records(const std::filesystem::path& dir, std::int64_t now,
                                                        std::optional<std::uint32_t> retention_days);
// Validates the query, prunes (not at all without a retention), then one page newest first, with a
// cursor when more records match.
std::expected<ComputerHistoryPage, std::string> search(const std::filesystem::path& dir,
                                                       const ComputerHistoryQuery& query, std::int64_t now,
                                                       std::optional<std::uint32_t> retention_days);
// Deletes the database files and leaves an empty database; the preferences stay.
std::expected<void, std::string> clear(const std::filesystem::path& dir);
// The saved preferences, validated and normalised; none when no file was saved.
std::expected<std::optional<ComputerHistoryPreferences>, std::string> read_saved_preferences(
    const std::filesystem::path& dir, std::string_view own_id);
// As read_saved_preferences, with the defaults when none were saved.
std::expected<ComputerHistoryPreferences, std::string> read_preferences(const std::filesystem::path& dir,
                                                                        std::string_view own_id);
// Replaces "preferences.json" atomically with the compact record.
std::expected<void, std::string> save_preferences(const std::filesystem::path& dir,
                                                  const ComputerHistoryPreferences& preferences);

struct SanitizedText {
  std::string text;
  bool cut = false;  // the walk stopped before the end of the input
};
// Keeps tab, line feed and every character from U+0020 up except U+007F to U+009F (so CR LF becomes
// LF), stops before the character that would pass 8,192 bytes, then trims Unicode white space.
SanitizedText sanitize_text(std::string_view text);
// The first `limit` characters, without the C0 and C1 controls among them; nothing trimmed.
std::string strip_controls(std::string_view text, std::size_t limit);
// The lower-case form that is stored for searching and that a search term is matched in: the
// Unicode default conversion with the final-sigma rule.
std::string search_form(std::string_view text);

namespace testing {
// Shortens the busy time-out for the guard's life, so a test can meet a lock held elsewhere.
class ScopedBusyTimeout {
 public:
  explicit ScopedBusyTimeout(std::chrono::milliseconds timeout);
  ~ScopedBusyTimeout();
  ScopedBusyTimeout(const ScopedBusyTimeout&) = delete;
  ScopedBusyTimeout& operator=(const ScopedBusyTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};
}  // namespace testing

}  // namespace computer_history_store
