// The command signature registry: one declaration, both permissions and one record per command; the
// record details the front end's bindings depend on; and the golden export.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "config/permissions.hpp"
#include "ipc/declarations.hpp"
#include "ipc/signatures.hpp"

namespace {

using ipc::Cmd;
using ipc::SigType;

std::vector<bool> declared_flags() {
  std::vector<bool> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (out.push_back(ipc::is_declared_v<static_cast<Cmd>(I)>), ...);
  }
  (std::make_index_sequence<ipc::kCommandCount>{});
  return out;
}

TEST(Registry, EveryCommandHasOneDeclarationBothPermissionsAndOneRecord) {
  const auto declared = declared_flags();
  const auto table = config::build_app_permission_table();
  ipc::SignatureTypes types;
  const auto records = ipc::command_signatures(types);
  std::map<std::string, int> record_count;
  for (const auto& r : records)
    ++record_count[r.name];

  ASSERT_EQ(config::app_command_names().size(), ipc::kCommandCount);
  for (std::size_t i = 0; i < ipc::kCommandCount; ++i) {
    const auto& c = ipc::kCommands[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(config::app_command_names()[i], c.name);
    EXPECT_TRUE(table.permissions.contains(config::allow_permission_id(c.name)));
    EXPECT_TRUE(table.permissions.contains(config::deny_permission_id(c.name)));
    EXPECT_TRUE(declared[i]);
    EXPECT_EQ(record_count[std::string(c.name)], 1);
  }
  // Records keep the command list's order, and the flag follows the route.
  std::size_t last = 0;
  for (const auto& r : records) {
    auto c = ipc::find_command(r.name);
    ASSERT_TRUE(c);
    EXPECT_GE(ipc::index_of(*c), last);
    last = ipc::index_of(*c);
    EXPECT_EQ(r.async, ipc::route_of(*c) == ipc::Route::task) << r.name;
  }
}

const ipc::Record& record(const ipc::Registry& reg, std::string_view name) {
  for (const auto& r : reg.commands)
    if (r.name == name)
      return r;
  throw std::runtime_error("no record " + std::string(name));
}

TEST(Registry, RecordDetails) {
  const auto reg = ipc::build_registry();
  using K = ipc::ResultForm::Kind;
  EXPECT_EQ(record(reg, "frontend_log").result.kind, K::none);
  EXPECT_EQ(record(reg, "reveal_main_window").result.kind, K::none);
  EXPECT_EQ(record(reg, "error_report_context").result.kind, K::value);
  EXPECT_EQ(record(reg, "error_report_context").result.ok.primitive, wire::Prim::string);
  EXPECT_EQ(record(reg, "take_webview_recovery_report").result.ok.primitive, wire::Prim::boolean);
  const auto& kill = record(reg, "kill_sidecar");
  EXPECT_EQ(kill.result.kind, K::result);
  EXPECT_EQ(kill.result.ok.kind, SigType::Kind::tuple);
  EXPECT_TRUE(kill.result.ok.inner.empty());
  EXPECT_EQ(kill.result.err.primitive, wire::Prim::string);

  // Injected parameters have no argument entry; declared names stay snake_case.
  EXPECT_TRUE(record(reg, "task_shutdown_status").args.empty());
  const auto& open = record(reg, "open_path");
  ASSERT_EQ(open.args.size(), 2u);
  EXPECT_EQ(open.args[0].first, "path");
  EXPECT_EQ(open.args[1].first, "app_name");
  EXPECT_EQ(open.args[1].second.kind, SigType::Kind::nullable);
  EXPECT_EQ(record(reg, "set_display_backend").args.at(0).first, "_backend");

  // The channel argument: the message type, then the framework's channel type, described in place.
  const auto& init = record(reg, "await_initialization");
  ASSERT_EQ(init.args.size(), 1u);
  const SigType& ch = init.args[0].second;
  EXPECT_EQ(ch.kind, SigType::Kind::reference);
  EXPECT_TRUE(ch.inline_use);
  EXPECT_EQ(ch.reference, "framework::ipc::Channel");
  ASSERT_EQ(ch.generics.size(), 1u);
  EXPECT_EQ(ch.generics[0].second.reference, "verizorodar_uva::InitStep");

  // A named type is described once however many records use it.
  std::size_t notices = 0;
  for (const auto* t : reg.types.collection().types())
    notices += t->name == "RecoveryNotice";
  EXPECT_EQ(notices, 1u);

  EXPECT_EQ(record(reg, "copy_file_to").doc,
            " Copy a file to a destination chosen by the user (\"Save as…\").");
  EXPECT_EQ(record(reg, "companion_voice_claim").doc,
            " The trusted main audio owner renews independently of pet rendering. This\n"
            " lease only changes scheduling; it does not grant microphone or action access.");
  EXPECT_EQ(reg.events.size(), 5u);
}

// Set IPC_UPDATE_GOLDEN=1 to rewrite the golden files after an intended change.
void check_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(IPC_GOLDEN_DIR) + "/" + name;
  if (std::getenv("IPC_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(actual, ss.str()) << "golden file " << path << " (IPC_UPDATE_GOLDEN=1 rewrites it)";
}

TEST(Registry, GoldenExport) {
  const auto reg = ipc::build_registry();
  check_golden("signatures.json", ipc::export_json(reg));
  check_golden("signatures.d.ts", ipc::export_typescript(reg));
}

}  // namespace
