#pragma once
// Representative wire types, declared the way the shell's own modules declare theirs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/value.hpp>

#include "wire/wire.hpp"

namespace fixtures {

struct ServerReadyData {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool is_sidecar = false;
};
BOOST_DESCRIBE_STRUCT(ServerReadyData, (), (url, username, password, is_sidecar))
constexpr wire::Record wire_traits(const ServerReadyData*) {
  return {.name = "ServerReadyData", .module = "verizorodar_uva"};
}

struct ServerWaiting {};
BOOST_DESCRIBE_STRUCT(ServerWaiting, (), ())
struct ServerConnecting {
  ServerReadyData connection;
};
BOOST_DESCRIBE_STRUCT(ServerConnecting, (), (connection))
struct SqliteWaiting {};
BOOST_DESCRIBE_STRUCT(SqliteWaiting, (), ())
struct Done {};
BOOST_DESCRIBE_STRUCT(Done, (), ())

struct InitStep : std::variant<ServerWaiting, ServerConnecting, SqliteWaiting, Done> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const InitStep*) {
  return wire::Union{
      .name = "InitStep", .module = "verizorodar_uva", .tag = "phase", .rename_all = base::CaseRule::snake}
      .variants("ServerWaiting", "ServerConnecting", "SqliteWaiting", "Done");
}

struct LoadingWindowComplete {};
BOOST_DESCRIBE_STRUCT(LoadingWindowComplete, (), ())
constexpr wire::Record wire_traits(const LoadingWindowComplete*) {
  return {.name = "LoadingWindowComplete", .module = "verizorodar_uva"};
}

struct WslConfig {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(WslConfig, (), (enabled))
constexpr wire::Record wire_traits(const WslConfig*) {
  return {.name = "WslConfig", .module = "verizorodar_uva::server"};
}

enum class WslPathMode { Windows, Linux };
BOOST_DESCRIBE_ENUM(WslPathMode, Windows, Linux)
constexpr wire::Enum wire_traits(const WslPathMode*) {
  return {.name = "WslPathMode", .module = "verizorodar_uva", .rename_all = base::CaseRule::snake};
}

enum class LyceoPlanVendor { KimiCodeIntl, Zhipu };
BOOST_DESCRIBE_ENUM(LyceoPlanVendor, KimiCodeIntl, Zhipu)
constexpr wire::Enum wire_traits(const LyceoPlanVendor*) {
  return {.name = "LyceoPlanVendor", .module = "verizorodar_uva::lyceo", .rename_all = base::CaseRule::kebab};
}

// Adjacently tagged, with a content variant.
struct SqliteMigrationProgress : std::variant<std::uint8_t, Done> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const SqliteMigrationProgress*) {
  return wire::Union{.name = "SqliteMigrationProgress",
                     .module = "verizorodar_uva::cli::sqlite_migration",
                     .tag = "type",
                     .content = "value"}
      .variants("InProgress", "Done");
}

struct Ready {
  std::uint16_t port = 0;
};
BOOST_DESCRIBE_STRUCT(Ready, (), (port))
constexpr wire::Record wire_traits(const Ready*) {
  return {.name = "Ready", .deny_unknown_fields = true};
}

struct ComputerPreferences {
  bool control_enabled = false;
  bool locked_use_enabled = false;
  bool appshots_enabled = false;
  std::vector<std::string> allowed_apps;
  bool all_apps = false;
  std::uint32_t consent_revision = 0;
};
BOOST_DESCRIBE_STRUCT(ComputerPreferences, (),
                      (control_enabled, locked_use_enabled, appshots_enabled, allowed_apps, all_apps,
                       consent_revision))
constexpr wire::Record wire_traits(const ComputerPreferences*) {
  return {.name = "ComputerPreferences",
          .module = "verizorodar_uva::computer::policy",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true,
          .default_all = true};
}

struct ComputerHistoryPreferences {
  bool enabled = false;
  std::vector<std::string> allowed_apps;
  std::uint32_t consent_revision = 0;
  std::uint32_t retention_days = 0;
};
BOOST_DESCRIBE_STRUCT(ComputerHistoryPreferences, (),
                      (enabled, allowed_apps, consent_revision, retention_days))
constexpr wire::Record wire_traits(const ComputerHistoryPreferences*) {
  return {.name = "ComputerHistoryPreferences",
          .module = "verizorodar_uva::computer_history::policy",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

// A record with a defaulted tail, a nullable key, a skipped key, a per-field rename and a u64 shown to
// the bindings as a number.
struct ComputerMenuUpdate {
  std::string task_id;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  std::uint64_t captured_at = 0;
  bool fresh = false;
  std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuUpdate, (), (task_id, title, detail, captured_at, fresh, tags))
constexpr wire::Record wire_traits(const ComputerMenuUpdate*) {
  return wire::Record{.name = "ComputerMenuUpdate",
                      .module = "verizorodar_uva::computer_menu",
                      .doc = " A menu update.\n Sent by the page.",
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("task_id", {.rename = "taskID"})
      .field("detail", {.skip_if_none = true})
      .field("captured_at", {.binding = wire::Prim::f64})
      .field("fresh", {.defaulted = true, .doc = " Whether the menu is new."})
      .field("tags", {.defaulted = true});
}

// Internally tagged, with keyed variants refusing unknown keys and unit variants ignoring them.
struct Open {};
BOOST_DESCRIBE_STRUCT(Open, (), ())
struct Perform {
  std::string snapshot_id;
  std::uint32_t element_id = 0;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(Perform, (), (snapshot_id, element_id, action))
struct Move {
  double x = 0;
  double y = 0;
  std::optional<std::uint32_t> duration_ms;
};
BOOST_DESCRIBE_STRUCT(Move, (), (x, y, duration_ms))
struct Type {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(Type, (), (text))

struct ComputerAction : std::variant<Open, Perform, Move, Type> {
  using variant::variant;
};
constexpr wire::Union wire_traits(const ComputerAction*) {
  return wire::Union{.name = "ComputerAction",
                     .module = "verizorodar_uva::computer",
                     .tag = "type",
                     .rename_all = base::CaseRule::camel,
                     .rename_all_fields = base::CaseRule::camel,
                     .deny_unknown_fields = true}
      .variants("Open", "Perform", "Move", "Type");
}

// A kind with its own decoder: a bounded counter.
struct ComputerControlEpoch {
  std::uint64_t value = 0;
};
std::expected<ComputerControlEpoch, std::string> decode_epoch(const boost::json::value& v);
void encode_epoch(const ComputerControlEpoch& e, boost::json::value& out);
constexpr wire::Custom<ComputerControlEpoch> wire_traits(const ComputerControlEpoch*) {
  return {.name = "ComputerControlEpoch",
          .module = "verizorodar_uva::computer::control",
          .doc = " The front end sends one safe integer.\n Native comparison stays exact.",
          .decode = &decode_epoch,
          .encode = &encode_epoch,
          .binding = wire::Prim::f64,
          .transparent = true,
          .deserialize_with = "deserialize_epoch"};
}

// Any JSON value, 16 bytes, signed and floating fields.
struct EvalPayload {
  std::string id;
  boost::json::value result;
  std::optional<std::string> error;
  std::array<std::uint8_t, 16> token{};
  std::int32_t dx = 0;
  double scale = 0;
  ComputerControlEpoch epoch;
  std::vector<WslPathMode> modes;
};
BOOST_DESCRIBE_STRUCT(EvalPayload, (), (id, result, error, token, dx, scale, epoch, modes))
constexpr wire::Record wire_traits(const EvalPayload*) {
  return wire::Record{.name = "EvalPayload"}.field("id", {.defaulted = true});
}

// Refers to itself through a list.
struct TreeNode {
  std::string name;
  std::vector<TreeNode> children;
};
BOOST_DESCRIBE_STRUCT(TreeNode, (), (name, children))
constexpr wire::Record wire_traits(const TreeNode*) {
  return wire::Record{.name = "TreeNode", .module = "verizorodar_uva"}.field("children", {.defaulted = true});
}

}  // namespace fixtures
