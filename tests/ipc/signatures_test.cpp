// The command signature registry: one declaration, both permissions and one record per command; the
// record details the front end's bindings depend on; and the golden export.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/files.hpp"
#include "config/permissions.hpp"
#include "ipc/signatures.hpp"
#include "shell/command_registry.hpp"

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
  const auto records = shell::command_signatures(types);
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
  const auto reg = shell::build_registry();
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

TEST(Registry, ComputerHistoryDictationAndRecoveryRecords) {
  const auto reg = shell::build_registry();
  using K = SigType::Kind;
  // Same signature, own names and docs; only the refresh carries a doc text.
  const auto& status = record(reg, "computer_status");
  const auto& refresh = record(reg, "computer_refresh_permissions");
  EXPECT_TRUE(status.args.empty());
  EXPECT_TRUE(refresh.args.empty());
  EXPECT_EQ(status.result.ok.reference, refresh.result.ok.reference);
  EXPECT_EQ(status.result.ok.reference, "verizorodar_uva::computer::ComputerStatus");
  EXPECT_EQ(status.doc, "");
  EXPECT_NE(refresh.doc.find("relaunch an idle helper"), std::string::npos);
  EXPECT_FALSE(refresh.doc.ends_with("\n"));

  // The optional epoch is nullable everywhere but in computer_cancel; declared names stay snake_case.
  for (std::string_view name :
       {"computer_snapshot", "computer_inspect", "computer_observe", "computer_act"}) {
    const auto& r = record(reg, name);
    SCOPED_TRACE(std::string(name));
    ASSERT_FALSE(r.args.empty());
    EXPECT_EQ(r.args.back().first, "expected_epoch");
    EXPECT_EQ(r.args.back().second.kind, K::nullable);
    EXPECT_EQ(r.args.back().second.inner.at(0).reference,
              "verizorodar_uva::computer::control::ComputerControlEpoch");
  }
  EXPECT_EQ(record(reg, "computer_cancel").args.at(0).second.kind, K::reference);
  const auto& observe = record(reg, "computer_observe");
  EXPECT_EQ(observe.args.at(0).first, "bundle_id");
  EXPECT_EQ(observe.args.at(1).first, "timeout_ms");
  EXPECT_EQ(observe.args.at(1).second.primitive, wire::Prim::u32);
  const auto& live = record(reg, "computer_live");
  ASSERT_EQ(live.args.size(), 4u);
  EXPECT_EQ(live.args[0].second.primitive, wire::Prim::string);
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(live.args[i].second.kind, K::nullable) << live.args[i].first;
  EXPECT_EQ(record(reg, "computer_preview").result.ok.kind, K::list);

  // The history state is injected: status, pause and clear take no argument, update its input.
  for (std::string_view name :
       {"computer_history_status", "computer_history_pause", "computer_history_clear"}) {
    EXPECT_TRUE(record(reg, name).args.empty()) << name;
    EXPECT_EQ(record(reg, name).result.ok.reference,
              "verizorodar_uva::computer_history::ComputerHistoryStatus");
  }
  EXPECT_EQ(record(reg, "computer_history_update").args.at(0).first, "input");

  const auto& audio = record(reg, "dictation_audio");
  ASSERT_EQ(audio.args.size(), 2u);
  EXPECT_EQ(audio.args[1].first, "id");
  EXPECT_EQ(audio.result.ok.reference, "verizorodar_uva::dictation::DictationAudio");
  EXPECT_EQ(record(reg, "dictation_records").result.ok.kind, K::list);
  const auto& recover = record(reg, "recover_model_connection");
  EXPECT_TRUE(recover.async);
  ASSERT_EQ(recover.args.size(), 1u);
  EXPECT_EQ(recover.args[0].first, "expected_url");
  EXPECT_EQ(recover.result.ok.reference, "verizorodar_uva::gateway_recovery::ConnectionRecovery");
  EXPECT_EQ(reg.commands.size(), ipc::kCommandCount);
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
  const auto reg = shell::build_registry();
  check_golden("signatures.json", ipc::export_json(reg));
  check_golden("signatures.d.ts", ipc::export_typescript(reg));
}

}  // namespace
