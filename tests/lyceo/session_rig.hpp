#pragma once
// An application for the session's tests: the headless backend with the store facility in a
// temporary folder, the account state loaded, the session-changed event mounted and counted, the
// async runtime registered, and a fresh session manager whose stores are small in-memory tables that
// a test can make refuse. The account state and the session manager are process-wide, as in the
// desktop process, so each rig starts them anew.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fstream>
#include "account/account_state.hpp"
#include "account_service_process.hpp"
#include "gateway/credential.hpp"
#include "gateway/proxy_state.hpp"
#include "ipc/events.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_install.hpp"
#include "plugins/store.hpp"
#include "runtime/runtime.hpp"
#include "startup/app_runtime.hpp"
#include "support/app_rig.hpp"

namespace lyceotest {

using namespace std::chrono_literals;
namespace session = lyceo::session;

// What the session's stores hold and were asked, in place of the credential store and the settings
// file.
struct Stores {
  std::mutex m;
  std::optional<std::pair<std::string, std::string>> remembered;  // user name, token
  bool refuse_store = false;
  int deletes = 0;
  std::optional<session::LyceoNotice> notice;
  std::optional<std::string> username;
  std::vector<std::string> calls;

  session::SessionStores make() {
    session::SessionStores s;
    s.load_settings = [this](const framework::AppHandle&) {
      std::lock_guard l(m);
      return session::SessionStores::Settings{notice, username};
    };
    s.save_notice = [this](const framework::AppHandle&, std::optional<session::LyceoNotice> n) {
      std::lock_guard l(m);
      notice = n;
      calls.push_back("save_notice");
    };
    s.save_username = [this](const framework::AppHandle&, std::optional<std::string> u) {
      std::lock_guard l(m);
      username = std::move(u);
      calls.push_back("save_username");
    };
    s.store_remembered = [this](const framework::AppHandle&, const std::string& user,
                                const base::Secret& token) {
      std::lock_guard l(m);
      calls.push_back("store_remembered");
      if (refuse_store)
        return false;
      remembered.emplace(user, std::string(token.expose()));
      return true;
    };
    s.load_remembered = [this](const framework::AppHandle&) -> std::optional<lyceo::keychain::Loaded> {
      std::lock_guard l(m);
      calls.push_back("load_remembered");
      if (!remembered)
        return std::nullopt;
      return lyceo::keychain::Loaded{remembered->first, base::Secret(remembered->second)};
    };
    s.delete_remembered = [this](const framework::AppHandle&) {
      std::lock_guard l(m);
      calls.push_back("delete_remembered");
      remembered.reset();
      ++deletes;
    };
    return s;
  }
};

inline const ipc::EventList& session_events() {
  static const ipc::EventList list = [] {
    ipc::EventList l;
    l.add<session::LyceoSessionChanged>();
    return l;
  }();
  return list;
}

// A checked credential as the account client hands it over.
inline lyceo_gateway::DesktopCredential credential_for(std::string user_id = "u-1",
                                                       std::string username = "alice_01") {
  lyceo_gateway::DesktopCredential c;
  c.key = base::Secret("gateway-key-1");
  c.models = {"m1", "m2"};
  c.user_id = std::move(user_id);
  c.username = std::move(username);
  c.default_model = "m1";
  c.image_models = lyceo_gateway::ImageModels{"g1", "e1"};
  c.invite_code = "INV-1";
  c.invites_left = 3;
  c.has_password = true;
  c.latex_enabled = true;
  c.expires_at = std::chrono::system_clock::now() + 1h;
  c.session_expires_at = std::chrono::system_clock::now() + 24h;
  return c;
}

struct RigOptions {
  session::SessionOptions session;
  bool load_account = true;
  bool install_hooks = true;
};

// The options of a rig whose session manager reaches `service` as the account service over its TLS,
// with https://gateway.test as the gateway's origin.
inline RigOptions reaching(const test_account::AccountService& service) {
  RigOptions o;
  o.session.web_app_origin = service.origin();
  o.session.gateway_origin = "https://gateway.test";
  lyceo_gateway::account::TransportSettings t;
  t.ca_file = service.ca_file().string();
  t.resolve = {service.resolve_entry()};
  o.session.account_transport = t;
  return o;
}

class Rig {
 public:
  explicit Rig(RigOptions options = {}) {
    desktop_account::testing::reset_account_state();
    session::testing::uninstall_state();
    testrig::Options app_options;
    app_options.plugins.push_back(std::make_shared<plugins::store::Plugin>());
    app_options.context.identifier = "test.lyceo";
    app.emplace(std::move(app_options));
    handle = app->handle;
    handle.manage(startup::AppRuntime{&rt});
    ipc::mount_events(handle, session_events());
    (void)ipc::listen<session::LyceoSessionChanged>(
        handle, [this](framework::ListenerId, session::LyceoSessionChanged e) {
          std::lock_guard l(m_);
          announced.push_back(std::move(e.status));
        });
    if (options.load_account)
      desktop_account::load_account_state(handle);
    if (options.install_hooks) {
      session::InstallHooks hooks;
      hooks.hand_over = [this](const framework::AppHandle&, const std::string& key,
                               std::optional<std::uint64_t>) -> std::expected<void, std::string> {
        ++hand_overs;
        handed_key = key;
        if (auto* g = session::globals())
          phase_at_hand_over = session::status(*g).phase;
        return hand_over_answer;
      };
      hooks.reopen_sign_in = [this](const framework::AppHandle&) { ++reopened; };
      hooks.enable_recovery = [this](const framework::AppHandle&,
                                     const std::string&) -> std::expected<void, std::string> {
        ++recoveries;
        return {};
      };
      handle.manage(std::move(hooks));
    }
    options.session.stores = stores.make();
    session::install_state(handle, std::move(options.session));
    g = session::globals();
  }
  ~Rig() {
    if (g) {
      auto r = session::lock_state(*g);
      r->gateway.reset();  // the proxy's tasks end before the runtime does
    }
    handle = framework::AppHandle();
    app.reset();
    rt.shutdown();
    session::testing::uninstall_state();
  }

  std::expected<void, std::string> install(lyceo_gateway::DesktopCredential credential, bool remember = false,
                                           std::optional<std::uint64_t> generation = std::nullopt,
                                           std::string token = "session-token-1") {
    auto shared = lyceo_gateway::make_shared_secret(base::Secret(token));
    auto joined = runtime::block_on(rt, session::install_session(handle, *g, shared, std::move(credential),
                                                                 "alice_01", remember, generation));
    if (!joined)
      return std::unexpected("join: " + joined.error().message);
    return *joined;
  }

  session::LyceoStatus status() { return session::status(*g); }
  std::size_t announcements() {
    std::lock_guard l(m_);
    return announced.size();
  }
  // A copy of what was announced so far (announcements arrive on the event thread).
  std::vector<session::LyceoStatus> announced_so_far() {
    std::lock_guard l(m_);
    return announced;
  }

  runtime::Runtime rt;
  std::optional<testrig::App> app;
  framework::AppHandle handle;
  session::SessionGlobals* g = nullptr;
  Stores stores;
  std::atomic<int> hand_overs{0}, reopened{0}, recoveries{0};
  std::expected<void, std::string> hand_over_answer;
  std::string handed_key;
  std::optional<session::LyceoPhase> phase_at_hand_over;
  std::vector<session::LyceoStatus> announced;

 private:
  std::mutex m_;
};

}  // namespace lyceotest
