// The end of a session and the commands around it (sign-out, forget, resume), through the session
// commands as the pages call them, against the stand-in account service: what is sent, what is kept
// for the next start, and that the application asks to restart.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "account/account_state.hpp"
#include "account_paths.hpp"
#include "account_rig.hpp"
#include "account_service_process.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_commands.hpp"
#include "lyceo/session_end.hpp"
#include "lyceo/session_settings.hpp"
#include "lyceo/sign_in_commands.hpp"
#include "plugins/store.hpp"
#include "startup/app_runtime.hpp"
#include "support/ipc_app.hpp"

namespace {

using namespace lyceotest;

namespace json = boost::json;
namespace session = lyceo::session;
using namespace std::chrono_literals;
using ipctest::err;
using ipctest::ok;
using session::LyceoPhase;

// The remembered session, kept in memory in place of the credential store.
struct Remembered {
  std::mutex m;
  std::optional<std::pair<std::string, std::string>> entry;
  int deletes = 0;
};

class SessionEnd : public accounttest::SessionCommands {
 protected:
  SessionEnd() { extra_windows_ = {"main-2", "other"}; }
  void SetUp() override {
    SessionCommands::SetUp();
    install_remembering();
  }

  // A new application with the session manager installed, reaching the stand-in. Each end restarts
  // the application, so a table of cases builds one per case.
  void fresh(std::chrono::milliseconds sign_out_limit = 5000ms) {
    open_app();
    install_remembering(sign_out_limit);
  }
  // The session manager with the remembered session kept in memory in place of the credential store.
  void install_remembering(std::chrono::milliseconds sign_out_limit = 5000ms) {
    install([&](session::SessionOptions& o) {
      o.background_sign_out_limit = sign_out_limit;
      o.stores.store_remembered = [this](const framework::AppHandle&, const std::string& user,
                                         const base::Secret& token) {
        std::lock_guard l(remembered_.m);
        remembered_.entry.emplace(user, std::string(token.expose()));
        return true;
      };
      o.stores.delete_remembered = [this](const framework::AppHandle&) {
        std::lock_guard l(remembered_.m);
        remembered_.entry.reset();
        ++remembered_.deletes;
      };
      o.stores.load_remembered =
          [this](const framework::AppHandle&) -> std::optional<lyceo::keychain::Loaded> {
        std::lock_guard l(remembered_.m);
        if (!remembered_.entry)
          return std::nullopt;
        return lyceo::keychain::Loaded{remembered_.entry->first, base::Secret(remembered_.entry->second)};
      };
    });
    g_ = session::globals();
    data_dir_ = *app_->handle.path().app_data_dir();
  }

  ipctest::Answer call(std::string_view cmd, std::string_view webview = kSignIn) {
    return app_->call(cmd, json::object{}, webview);
  }
  ipctest::Answer sign_in(std::string_view username, bool remember) {
    return app_->call(
        "lyceo_sign_in",
        json::object{
            {"input", {{"username", username}, {"password", "correct horse"}, {"remember", remember}}}},
        kSignIn);
  }
  std::string token_in_record() {
    auto r = session::lock_state(*g_);
    return r->session_token ? std::string(r->session_token->expose()) : std::string();
  }
  bool announced_phase(std::string_view phase) {
    return fwtest::eventually(
        [&] {
          for (const auto& s : announced())
            if (s.at("phase").as_string() == phase)
              return true;
          return false;
        },
        3s);
  }
  void set_phase(LyceoPhase phase) { session::lock_state(*g_)->phase = phase; }
  LyceoPhase phase() { return session::status(*g_).phase; }
  // What the settings file holds for the next start (read from disk: the application may have ended).
  struct Stored {
    std::optional<std::string> notice, username;
  };
  Stored stored() {
    std::ifstream in(data_dir_ / "lyceo.settings.dat");
    std::stringstream ss;
    ss << in.rdbuf();
    Stored out;
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    if (ec || !v.is_object())
      return out;
    if (auto* n = v.as_object().if_contains("notice"); n && n->is_string())
      out.notice = std::string(n->as_string());
    if (auto* u = v.as_object().if_contains("username"); u && u->is_string())
      out.username = std::string(u->as_string());
    return out;
  }
  bool remembered() {
    std::lock_guard l(remembered_.m);
    return remembered_.entry.has_value();
  }
  void remember(std::string user, std::string token) {
    std::lock_guard l(remembered_.m);
    remembered_.entry.emplace(std::move(user), std::move(token));
  }
  // The exit code once the loop has ended (-1 while it runs).
  int exit_code(std::chrono::milliseconds wait = 3s) { return app_->app->wait(wait); }

  session::SessionGlobals* g_ = nullptr;
  std::filesystem::path data_dir_;
  Remembered remembered_;
};

// Each reason of an end from each phase that allows one: what the next start is told, whether the
// user name is offered again, the sign-out of the token, the remembered session gone, the restart.
TEST_F(SessionEnd, ReasonsByPhase) {
  struct Case {
    session::EndReason reason;
    LyceoPhase from;
    std::string_view notice;
    bool username_kept;
  };
  using R = session::EndReason;
  for (const Case& c : std::initializer_list<Case>{
           {R::SignOut, LyceoPhase::SignedIn, "signedOut", false},
           {R::SignOut, LyceoPhase::Expired, "sessionExpired", true},
           {R::SignOut, LyceoPhase::SignedOut, "signedOut", false},
           {R::Forget, LyceoPhase::SignedIn, "signedOut", false},
           {R::Forget, LyceoPhase::Expired, "sessionExpired", false},
           {R::PasswordChanged, LyceoPhase::SignedIn, "passwordChanged", true},
       }) {
    SCOPED_TRACE(testing::Message() << "reason " << int(c.reason) << " from " << int(c.from));
    fresh();
    lyceo::settings::save_username(app_->handle, "someone_else");
    std::string token;
    if (c.from != LyceoPhase::SignedOut) {
      ASSERT_EQ(sign_in("alice_01", true), ok(nullptr));
      ASSERT_TRUE(remembered());
      token = token_in_record();
      ASSERT_FALSE(token.empty());
      set_phase(c.from);
    }
    auto held = g_->operation_lock.try_lock();
    ASSERT_TRUE(held);
    auto ended =
        runtime::block_on(app_->rt, session::end_session(app_->handle, *g_, std::move(*held), c.reason));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(exit_code(), framework::kRestartExitCode);
    EXPECT_EQ(phase(), LyceoPhase::SigningOut);
    EXPECT_TRUE(announced_phase("signingOut"));
    EXPECT_FALSE(remembered());
    EXPECT_EQ(stored().notice, c.notice);
    if (c.username_kept)
      EXPECT_EQ(stored().username, "alice_01");
    else
      EXPECT_FALSE(stored().username);
    if (!token.empty()) {
      EXPECT_TRUE(signed_out_eventually(token));
      auto r = session::lock_state(*g_);
      EXPECT_FALSE(r->session_token);
      ASSERT_TRUE(r->gateway);
      EXPECT_TRUE(r->gateway->is_revoked());
    }
    // The session that is going away keeps its operation lock until the process ends.
    EXPECT_TRUE(g_->operation_lock.is_locked());
  }
}

// From a phase in motion nothing changes and the lock is given back.
TEST_F(SessionEnd, BusyPhasesChangeNothing) {
  ASSERT_EQ(sign_in("alice_01", true), ok(nullptr));
  // The sign-in's announcement may reach the listener after its answer: it is counted first.
  ASSERT_TRUE(announced_phase("signedIn"));
  lyceo::settings::save_notice(app_->handle, session::LyceoNotice::NetworkUnavailable);
  const std::size_t before = announced().size();
  for (LyceoPhase from :
       {LyceoPhase::Restoring, LyceoPhase::SigningIn, LyceoPhase::TermsRequired, LyceoPhase::SigningOut}) {
    for (auto reason :
         {session::EndReason::SignOut, session::EndReason::Forget, session::EndReason::PasswordChanged}) {
      SCOPED_TRACE(testing::Message() << "reason " << int(reason) << " from " << int(from));
      set_phase(from);
      auto held = g_->operation_lock.try_lock();
      ASSERT_TRUE(held);
      auto ended =
          runtime::block_on(app_->rt, session::end_session(app_->handle, *g_, std::move(*held), reason));
      ASSERT_TRUE(ended);
      EXPECT_EQ(*ended, std::unexpected(std::string("LYCEO_BUSY")));
      EXPECT_EQ(phase(), from);
      EXPECT_FALSE(g_->operation_lock.is_locked());
    }
  }
  EXPECT_TRUE(remembered());
  EXPECT_EQ(stored().notice, "networkUnavailable");
  EXPECT_FALSE(token_in_record().empty());
  EXPECT_TRUE(sent(kSignOutPath).empty());
  // The sign-in's own announcements may still be arriving; none of an end may be among them.
  const auto events = announced();
  for (std::size_t i = before; i < events.size(); ++i)
    EXPECT_NE(events[i].at("phase"), "signingOut");
  EXPECT_EQ(exit_code(50ms), -1) << "no restart";
}

// An account service that does not answer the sign-out holds the end only for the limit.
TEST_F(SessionEnd, AHangingSignOutIsGivenUpAfterTheLimit) {
  fresh(300ms);
  ASSERT_EQ(sign_in("alice_01", false), ok(nullptr));
  service_->set_scenario(R"({"/api/auth/sign-out": {"stall": "head"}})");
  const auto started = std::chrono::steady_clock::now();
  auto answer = app_->invoke("lyceo_sign_out", json::object{}, "main-2");
  EXPECT_EQ(exit_code(5s), framework::kRestartExitCode);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(stored().notice, "signedOut");
  (void)answer;
}

// Which windows may call which command.
TEST_F(SessionEnd, WindowGates) {
  for (auto [cmd, webview] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"lyceo_sign_out", "other"},
           {"lyceo_forget_session", "main"},
           {"lyceo_forget_session", "main-2"},
           {"lyceo_resume", "main"},
       }) {
    SCOPED_TRACE(std::string(cmd) + " from " + std::string(webview));
    EXPECT_EQ(call(cmd, webview), err("LYCEO_UNAVAILABLE"));
  }
  EXPECT_EQ(phase(), LyceoPhase::SignedOut);
  EXPECT_TRUE(announced().empty());
  // A main window of another number may sign out.
  EXPECT_EQ(call("lyceo_sign_out", "main-2"), ok(nullptr));
  EXPECT_EQ(exit_code(), framework::kRestartExitCode);
}

TEST_F(SessionEnd, WithoutTheManagerEveryCommandIsUnavailable) {
  session::testing::uninstall_state();
  for (std::string_view cmd : {"lyceo_sign_out", "lyceo_forget_session", "lyceo_resume"})
    EXPECT_EQ(call(cmd), err("LYCEO_UNAVAILABLE")) << cmd;
}

TEST_F(SessionEnd, SignOutWhileAnotherOperationRunsIsBusy) {
  auto held = g_->operation_lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(call("lyceo_sign_out"), err("LYCEO_BUSY"));
  EXPECT_EQ(phase(), LyceoPhase::SignedOut);
  EXPECT_EQ(exit_code(50ms), -1);
}

// Forgetting while signed out with nothing remembered: nothing is sent, the user name goes.
TEST_F(SessionEnd, ForgetWithNothingRemembered) {
  lyceo::settings::save_username(app_->handle, "alice_01");
  session::lock_state(*g_)->username = "alice_01";
  EXPECT_EQ(call("lyceo_forget_session"), ok(nullptr));
  EXPECT_TRUE(sent(kSignOutPath).empty());
  EXPECT_FALSE(stored().username);
  const auto s = session::status(*g_);
  EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
  EXPECT_FALSE(s.username);
  EXPECT_FALSE(s.remembered);
  EXPECT_TRUE(announced_phase("signedOut"));
  EXPECT_EQ(exit_code(50ms), -1) << "forgetting while signed out does not restart";
}

// Forgetting a sign-in that waits for the terms signs out both its pending token and the remembered
// one, and leaves the stored notice as it was.
TEST_F(SessionEnd, ForgetWhileTermsRequiredEndsBothTokens) {
  remember("alice_01", "remembered-token-7");
  ASSERT_EQ(sign_in("carol_03", true), ok(nullptr));
  lyceo::settings::save_notice(app_->handle, session::LyceoNotice::SessionExpired);
  ASSERT_EQ(phase(), LyceoPhase::TermsRequired);
  std::string pending;
  {
    auto r = session::lock_state(*g_);
    ASSERT_TRUE(r->pending_terms);
    pending = std::string(r->pending_terms->session_token->expose());
  }
  EXPECT_EQ(call("lyceo_forget_session"), ok(nullptr));
  EXPECT_EQ(phase(), LyceoPhase::SignedOut);
  EXPECT_FALSE(session::lock_state(*g_)->pending_terms);
  EXPECT_FALSE(remembered());
  EXPECT_TRUE(signed_out("remembered-token-7"));
  EXPECT_TRUE(fwtest::eventually([&] { return signed_out(pending); }, 3s));
  EXPECT_EQ(stored().notice, "sessionExpired");
  EXPECT_FALSE(session::status(*g_).notice);
}

// Forgetting while signed in is an end of the session: the application restarts.
TEST_F(SessionEnd, ForgetWhileSignedInRestarts) {
  ASSERT_EQ(sign_in("alice_01", true), ok(nullptr));
  const std::string token = token_in_record();
  auto answer = app_->invoke("lyceo_forget_session", json::object{}, kSignIn);
  EXPECT_EQ(exit_code(), framework::kRestartExitCode);
  EXPECT_TRUE(signed_out(token));
  EXPECT_FALSE(remembered());
  EXPECT_EQ(stored().notice, "signedOut");
  (void)answer;
}

TEST_F(SessionEnd, ForgetWhileASignInIsUnderWayIsBusy) {
  for (LyceoPhase from : {LyceoPhase::SigningIn, LyceoPhase::SigningOut}) {
    set_phase(from);
    EXPECT_EQ(call("lyceo_forget_session"), err("LYCEO_BUSY"));
    EXPECT_EQ(phase(), from);
  }
}

// Resuming with nothing remembered says so, after announcing the signed-out state.
TEST_F(SessionEnd, ResumeWithNothingRemembered) {
  EXPECT_EQ(call("lyceo_resume"), err("LYCEO_NOT_REMEMBERED"));
  const auto s = session::status(*g_);
  EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
  EXPECT_FALSE(s.remembered);
  ASSERT_TRUE(announced_phase("signedOut"));
  EXPECT_EQ(announced().back().at("remembered"), false);
}

TEST_F(SessionEnd, ResumeOnlyFromSignedOut) {
  remember("alice_01", "remembered-token-8");
  for (LyceoPhase from : {LyceoPhase::SignedIn, LyceoPhase::Restoring, LyceoPhase::TermsRequired}) {
    set_phase(from);
    EXPECT_EQ(call("lyceo_resume"), err("LYCEO_BUSY"));
    EXPECT_EQ(phase(), from);
  }
  EXPECT_TRUE(remembered());
}

}  // namespace
