#pragma once
// The store's steps on one open connection, for the store itself and for tests and the benchmark that
// set up databases with them. The connection type stays opaque: SQLite's header is not
// included here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_store.hpp"

namespace computer_history_store::detail {

// The store folder made private, the database files checked, the database opened (created with its
// schema when missing) with the busy time-out set. A damaged database is moved aside first.
std::expected<ConnectionPtr, std::string> open(const std::filesystem::path& dir);
// One statement without parameters, stepped to its end.
std::expected<void, std::string> execute(Connection& connection, std::string_view sql);
// Removes what is older than the retention and beyond the newest 2,000 records; nothing without a
// retention.
std::expected<void, std::string> prune(Connection& connection, std::int64_t now,
                                       std::optional<std::uint32_t> retention_days);
// Inside an open transaction, for a cleaned and checked record: the repeat look-up against the newest
// record, `still_current`, then the insert and a second prune unless it was a repeat. True when
// inserted.
std::expected<bool, std::string> insert_unless_repeat(Connection& connection,
                                                      const ComputerHistoryRecord& record, std::int64_t now,
                                                      std::uint32_t retention_days,
                                                      const Check& still_current);
// One page of a validated query, without pruning.
std::expected<ComputerHistoryPage, std::string> select_page(Connection& connection,
                                                            const ComputerHistoryQuery& query);

}  // namespace computer_history_store::detail
