// The typed-binding metadata of every exported type: the keys and strings that the bindings derive
// from it must be exactly the encoder's, and a few descriptions are pinned whole.

#include <set>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "account/desktop_account.hpp"
#include "account/private_storage.hpp"
#include "account/private_storage_location.hpp"
#include "browser_panel/browser_panel.hpp"
#include "companion/companion_assets.hpp"
#include "companion/companion_window_policy.hpp"
#include "computer/computer.hpp"
#include "computer/computer_capture.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "computer/computer_preview.hpp"
#include "desktop/appearance.hpp"
#include "desktop/file_openers.hpp"
#include "desktop/material.hpp"
#include "desktop/mcp_app.hpp"
#include "desktop/menu_bar.hpp"
#include "desktop/platform_choices.hpp"
#include "history/computer_history.hpp"
#include "history/computer_history_policy.hpp"
#include "lyceo/session_inputs.hpp"
#include "lyceo/session_providers.hpp"
#include "lyceo/session_records.hpp"
#include "lyceo/session_status.hpp"
#include "recovery/gateway_recovery.hpp"
#include "recovery/service_recovery.hpp"
#include "server/cli.hpp"
#include "server/server.hpp"
#include "server/sqlite_migration.hpp"
#include "server/ssh_policy.hpp"
#include "server/task_shutdown.hpp"
#include "startup/init_channel.hpp"
#include "startup/server_ready.hpp"
#include "startup/startup_status.hpp"
#include "voice/appshots_shortcut.hpp"
#include "voice/dictation.hpp"
#include "voice/voice_shortcut.hpp"
#include "wire/meta.hpp"

namespace {

using wire::detail::Kind;
using wire::detail::TypeDesc;

template <class... T>
struct TypeList {};

using Exported = TypeList<
    // start-up and connection
    ServerReadyData, InitStep, LoadingWindowComplete, WslPathMode, LinuxDisplayBackend, server::WslConfig,
    startup_status::Status, startup_status::Phase, startup_status::Workspace, task_shutdown::ShutdownNotice,
    service_recovery::RecoveryNotice, cli::sqlite_migration::SqliteMigrationProgress,
    // SSH
    ssh::policy::SshInput, ssh::policy::SshConnection, ssh::policy::SshHttp, ssh::policy::SshStatus,
    // desktop account and private storage
    desktop_account::DesktopAccount, private_storage::WorkspaceOptions, private_storage_location::Choice,
    // Lyceo
    lyceo::session::LyceoProvider, lyceo::session::LyceoProviderProtocol, lyceo::session::LyceoPlanVendor,
    lyceo::session::LyceoPlanEndpoint, lyceo::session::LyceoPlanSpec, lyceo::session::LyceoCustomProvider,
    lyceo::session::LyceoCustomProviderInput, lyceo::session::LyceoRegistered,
    lyceo::session::LyceoInvitePerson, lyceo::session::LyceoInviteGraph, lyceo::session::LyceoPhase,
    lyceo::session::LyceoNotice, lyceo::session::LyceoStatus, lyceo::session::LyceoSessionChanged,
    lyceo::session::LyceoSignInInput, lyceo::session::LyceoOAuthInput, lyceo::session::LyceoSignUpInput,
    lyceo::session::LyceoEmailCodeInput, lyceo::session::LyceoRequestAccessInput,
    lyceo::session::LyceoSetPasswordInput, lyceo::session::LyceoChangePasswordInput,
    // computer use and history
    computer::control::ComputerControlStatus, computer::control::ComputerControlEpoch,
    computer::policy::ComputerPreferences, computer::ComputerAction, computer::ComputerSnapshotInput,
    computer::ComputerPermissionKind, computer::ComputerApplication,
    computer::preview::ComputerPreviewPayload, computer::preview::ComputerPreviewItem,
    computer_history::policy::ComputerHistoryPreferences, computer_history::policy::ComputerHistoryRecord,
    computer_history::policy::ComputerHistoryCursor, computer_history::policy::ComputerHistoryQuery,
    computer_history::policy::ComputerHistoryPage, computer::ComputerStatus,
    computer::ComputerHelperPermissions, computer::ComputerDesktopSession, computer::ComputerBounds,
    computer::ComputerElement, computer::ComputerInspection, computer::ComputerSnapshot,
    computer::ComputerActionResult, computer::ComputerObservation, computer::capture::ComputerLiveStatus,
    computer::capture::ComputerLivePhase, computer::capture::ComputerLivePauseReason,
    computer::preview::ComputerPreviewEvent, computer_history::ComputerHistoryStatus,
    gateway_recovery::ConnectionRecovery,
    // desktop integration
    appearance::DockIconChoice, appearance::DockIconOption, appearance::DockIconStatus,
    material::MaterialMode, material::MaterialStatus, file_openers::OpenerApp,
    menu_bar::ComputerMenuTaskState, menu_bar::ComputerMenuTask, menu_bar::ComputerMenuUpdate,
    menu_bar::ComputerMenuDestination, menu_bar::ComputerMenuAction, mcp_app::Policy,
    // companion window
    companion_window::policy::CompanionWindowRequest, companion_window::policy::CompanionWindowAction,
    companion_window::policy::CompanionWindowSnapshot, companion_window::policy::CompanionWindowPayload,
    companion_window::policy::CompanionWindowTask, companion_window::policy::CompanionWindowTaskState,
    companion_window::policy::CompanionSprite, companion_window::policy::CompanionContext,
    companion_window::policy::CompanionContextKind, companion_assets::CompanionAssetBundle,
    companion_window::policy::CompanionWindowVoice, companion_window::policy::CompanionVoiceState,
    companion_window::policy::CompanionVoiceLine, companion_window::policy::CompanionVoiceRole,
    companion_window::policy::CompanionVoiceSubmission,
    companion_window::policy::CompanionVoiceSubmissionState,
    // dictation and shortcuts
    dictation::DictationShortcut, dictation::DictationProcessing, dictation::DictationPhase,
    dictation::DictationPreferences, dictation::DictationPermissions, dictation::DictationLocale,
    dictation::DictationRegistered, dictation::DictationResult, dictation::DictationStatus,
    dictation::DictationRecord, dictation::DictationAudio, dictation::DictationMime,
    voice_shortcut::state::VoiceShortcutChoice, voice_shortcut::state::VoiceShortcutStatus,
    voice_shortcut::state::VoiceShortcutRequest, appshots_shortcut::state::AppshotsShortcutChoice,
    appshots_shortcut::state::AppshotsShortcutStatus, appshots_shortcut::state::AppshotsShortcutRequest,
    // browser panel
    browser_panel::BrowserBounds, browser_panel::BrowserCaptureContext,
    browser_panel::BrowserPanelOpenRequested>;

// Gives every optional a value and every list an element, so that keys left out when none appear.
void fill(const TypeDesc& d, void* p, int depth = 0) {
  if (depth > 6)
    return;
  switch (d.kind) {
    case Kind::record:
      for (const auto& f : d.fields)
        fill(f.type(), f.get(p), depth + 1);
      break;
    case Kind::optional:
      fill(d.elem(), d.emplace(p), depth + 1);
      break;
    case Kind::list:
      fill(d.elem(), d.push(p), depth + 1);
      break;
    case Kind::enumeration:
      d.set_index(p, 0);
      break;
    default:
      break;
  }
}

std::vector<std::string> object_keys(const std::string& json) {
  auto v = wire::parse(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  std::vector<std::string> keys;
  if (v && v->is_object())
    for (const auto& m : v->get_object())
      keys.emplace_back(m.key());
  return keys;
}

std::vector<std::string> meta_keys(const wire::meta::NamedType& t, const wire::meta::Variant* v,
                                   const std::vector<wire::meta::Field>& fields) {
  std::vector<std::string> keys;
  for (const auto& f : fields)
    keys.push_back(wire::meta::wire_key(t, v, f));
  return keys;
}

template <class T>
void check_type(wire::meta::Collection& types) {
  const TypeDesc& d = wire::detail::desc_of<T>();
  SCOPED_TRACE(d.name);
  EXPECT_FALSE(d.module.empty()) << "exported types carry a module path";
  types.reference<T>();
  const auto* t = types.find(d.module + "::" + d.name);
  ASSERT_NE(t, nullptr);
  if (d.kind == Kind::record) {
    T value{};
    fill(d, &value);
    const std::string json = wire::to_json(value);
    if (d.fields.empty())
      EXPECT_EQ(json, "null");
    else
      EXPECT_EQ(object_keys(json), meta_keys(*t, nullptr, t->fields)) << json;
  } else if (d.kind == Kind::enumeration) {
    ASSERT_EQ(t->variants.size(), d.names.size());
    for (std::size_t i = 0; i < d.names.size(); ++i) {
      T value{};
      d.set_index(&value, i);
      EXPECT_EQ(wire::to_json(value), "\"" + wire::meta::wire_variant(*t, t->variants[i]) + "\"");
    }
  } else if (d.kind == Kind::union_) {
    ASSERT_EQ(t->variants.size(), d.variants.size());
    for (std::size_t i = 0; i < d.variants.size(); ++i) {
      T value{};
      void* alt = d.emplace_alt(&value, i);
      fill(d.variants[i].type(), alt);
      const std::string json = wire::to_json(value);
      auto parsed = wire::parse(json);
      ASSERT_TRUE(parsed) << json;
      const auto& obj = parsed->as_object();
      EXPECT_EQ(obj.at(d.tag).as_string(), wire::meta::wire_variant(*t, t->variants[i]));
      std::vector<std::string> expected{d.tag};
      if (!d.content.empty()) {
        if (d.variants[i].shape == wire::detail::VariantShape::newtype)
          expected.push_back(d.content);
      } else {
        for (auto& k : meta_keys(*t, &t->variants[i], t->variants[i].fields))
          expected.push_back(k);
      }
      EXPECT_EQ(object_keys(json), expected) << json;
    }
  } else {
    EXPECT_EQ(d.kind, Kind::custom);
    EXPECT_EQ(t->shape, wire::meta::NamedType::Shape::newtype);
  }
}

template <class... T>
void check_all(TypeList<T...>, wire::meta::Collection& types) {
  (check_type<T>(types), ...);
}

TEST(TypeMetadata, KeysAndStringsMatchTheEncoderForEveryExportedType) {
  wire::meta::Collection types;
  check_all(Exported{}, types);
  // Each type is described once; nested uses refer to it.
  std::set<std::string> ids;
  for (const auto* t : types.types())
    EXPECT_TRUE(ids.insert(t->id()).second) << t->id();
  // Types the front end never sees are not exported.
  EXPECT_TRUE(wire::detail::desc_of<cli::Ready>().module.empty());
  EXPECT_TRUE(wire::detail::desc_of<server::ServerConfig>().module.empty());
  EXPECT_TRUE(wire::detail::desc_of<computer::control::Reply>().module.empty());
  EXPECT_TRUE(wire::detail::desc_of<browser_panel::EvalPayload>().module.empty());
  EXPECT_TRUE(wire::detail::desc_of<voice_shortcut::Saved>().module.empty());
}

std::string entries(const std::vector<wire::meta::Attribute>& attrs) {
  std::string out;
  for (const auto& a : attrs) {
    out += a.path + "(";
    for (const auto& e : a.entries)
      out += e.name + (e.value ? "=" + *e.value : "") + ";";
    out += ")";
  }
  return out;
}

TEST(TypeMetadata, PinnedDescriptions) {
  wire::meta::Collection types;
  types.reference<InitStep>();
  types.reference<computer_history::policy::ComputerHistoryPreferences>();
  types.reference<computer::control::ComputerControlStatus>();
  types.reference<computer::control::ComputerControlEpoch>();
  types.reference<mcp_app::Policy>();
  types.reference<browser_panel::BrowserPanelOpenRequested>();
  types.reference<LoadingWindowComplete>();

  const auto* init = types.find("verizorodar_uva::InitStep");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->doc, "");
  EXPECT_EQ(entries(init->attributes), "wire(tag=phase;rename_all=snake_case;)");
  ASSERT_EQ(init->variants.size(), 4u);
  EXPECT_EQ(init->variants[1].name, "ServerConnecting");
  EXPECT_EQ(wire::meta::wire_variant(*init, init->variants[1]), "server_connecting");
  ASSERT_EQ(init->variants[1].fields.size(), 1u);
  EXPECT_EQ(init->variants[1].fields[0].type.reference, "verizorodar_uva::ServerReadyData");

  const auto* ready = types.find("verizorodar_uva::ServerReadyData");
  ASSERT_NE(ready, nullptr);
  EXPECT_TRUE(ready->attributes.empty());
  ASSERT_EQ(ready->fields.size(), 4u);
  EXPECT_EQ(ready->fields[3].name, "is_sidecar");
  EXPECT_EQ(wire::meta::wire_key(*ready, nullptr, ready->fields[3]), "is_sidecar");
  EXPECT_EQ(ready->fields[1].type.kind, wire::meta::FieldType::Kind::nullable);

  const auto* prefs = types.find("verizorodar_uva::computer_history::policy::ComputerHistoryPreferences");
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(entries(prefs->attributes), "wire(rename_all=camelCase;deny_unknown_fields;)");
  EXPECT_EQ(prefs->fields[2].type.primitive, wire::Prim::u32);

  const auto* status = types.find("verizorodar_uva::computer::control::ComputerControlStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->fields[1].type.primitive, wire::Prim::f64);  // the epoch, an integer on the wire
  EXPECT_EQ(entries(status->fields[2].attributes), "wire(default;)");

  const auto* epoch = types.find("verizorodar_uva::computer::control::ComputerControlEpoch");
  ASSERT_NE(epoch, nullptr);
  EXPECT_EQ(epoch->shape, wire::meta::NamedType::Shape::newtype);
  ASSERT_EQ(epoch->fields.size(), 1u);
  EXPECT_EQ(epoch->fields[0].type.primitive, wire::Prim::f64);
  EXPECT_EQ(entries(epoch->fields[0].attributes), "wire(deserialize_with=deserialize_epoch;)");
  EXPECT_NE(entries(epoch->attributes).find("wire(transparent;)"), std::string::npos);

  const auto* policy = types.find("verizorodar_uva::mcp_app::Policy");
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(entries(policy->attributes),
            "doc(doc= `_meta.ui.csp` of a UI resource (spec `McpUiResourceCsp`). Declared by the;)"
            "doc(doc= MCP server and therefore untrusted: every entry is re-validated here.;)"
            "wire(rename_all=camelCase;)");
  for (const auto& f : policy->fields)
    EXPECT_EQ(entries(f.attributes), "wire(default;)");

  const auto* open = types.find("verizorodar_uva::browser_panel::BrowserPanelOpenRequested");
  ASSERT_NE(open, nullptr);
  ASSERT_EQ(open->attributes.size(), 8u);
  EXPECT_EQ(open->attributes[1].entries[0].value, "");
  EXPECT_EQ(open->attributes[0].entries[0].value,
            " Emitted when an agent asks for a page while NO panel webview exists yet.");

  const auto* unit = types.find("verizorodar_uva::LoadingWindowComplete");
  ASSERT_NE(unit, nullptr);
  EXPECT_EQ(unit->shape, wire::meta::NamedType::Shape::unit_record);
  EXPECT_EQ(wire::meta::event_name(unit->name), "loading-window-complete");
  EXPECT_EQ(wire::meta::event_name("SqliteMigrationProgress"), "sqlite-migration-progress");
  EXPECT_EQ(wire::meta::event_name("LyceoSessionChanged"), lyceo::session::changed_event);
  EXPECT_EQ(wire::meta::event_name("BrowserPanelOpenRequested"), browser_panel::open_requested_event);
  EXPECT_EQ(wire::meta::event_name("ComputerMenuAction"), menu_bar::action_event);
}

}  // namespace
