// Restoring a remembered session against the stand-in account service over TLS: what each answer of
// the service makes of the session, the remembered entry and the token, the retries, the terms, and
// a restore that no longer owns the session.

#include "lyceo/session_start.hpp"

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account_paths.hpp"
#include "account_service_process.hpp"
#include "session_rig.hpp"

namespace {

using namespace lyceotest;
using session::LyceoNotice;
using session::LyceoPhase;

// Every token of the tests opens a session of the stand-in: alice's have accepted the terms, carol's
// have not.
test_account::AccountService::Options restore_service() {
  test_account::AccountService::Options o;
  o.gateway_origin = "https://gateway.test";
  std::string sessions;
  for (int i = 0; i < 32; ++i)
    sessions +=
        "\"t-" + std::to_string(i) + "\":\"alice_01\",\"t-carol-" + std::to_string(i) + "\":\"carol_03\",";
  o.data_json = R"({"accounts":[
      {"username":"alice_01","email":"alice@example.test","password":"correct horse","id":"u-1",
       "models":["m1"],"defaultModel":"m1"},
      {"username":"carol_03","email":"carol@example.test","password":"correct horse","id":"u-3",
       "termsAccepted":false}],
    "termsVersion":"2026-09","providers":["google"],
    "sessions":{)" +
                sessions + R"("t-spare":"alice_01"}})";
  return o;
}

RigOptions restore_rig(const test_account::AccountService& service) {
  RigOptions o = reaching(service);
  o.session.restore_retry_delay = 5ms;
  o.session.restore_wait_second = 5ms;
  return o;
}

// The state `start` leaves before it spawns the restore, with the entry in the credential store.
void prepare(Rig& rig, const std::string& username, const std::string& token) {
  {
    std::lock_guard l(rig.stores.m);
    rig.stores.remembered.emplace(username, token);
  }
  auto r = session::lock_state(*rig.g);
  r->phase = LyceoPhase::Restoring;
  r->username = username;
  r->remembered = true;
}

session::RestoreResult restore(Rig& rig, const std::string& username, const std::string& token) {
  prepare(rig, username, token);
  auto joined = session::spawn_restore(rig.handle, {username, base::Secret(token)}).wait();
  if (!joined)
    return std::unexpected("join: " + joined.error().message);
  return *joined;
}

std::set<std::string> tokens_signed_out(const test_account::AccountService& service) {
  std::set<std::string> out;
  for (const auto& r : service.requests(kSignOutPath))
    if (auto auth = r.header("authorization"); auth && auth->starts_with("Bearer "))
      out.insert(auth->substr(7));
  return out;
}

// What every answer of the credential request makes of the restore. Transient answers keep the
// remembered session for the next start; refusals forget it, and the token is ended at the service
// where the refusal did not end it already.
TEST(Restore, OutcomesOfTheCredentialRequest) {
  test_account::AccountService service(restore_service());
  struct Case {
    const char* name;
    std::string scenario;  // of the credential request
    std::optional<std::string> code;
    std::size_t requests;
    LyceoPhase phase;
    std::optional<LyceoNotice> notice;
    bool entry_kept;
    bool signed_out;
  };
  auto credential = [](std::string item) { return R"({"/api/auth/lyceo/desktop/credential":)" + item + "}"; };
  const std::string retry = R"({"status":409,"code":"RETRY"})";
  const std::string too_soon = R"({"status":429,"code":"TOO_SOON","retryAfter":"1"})";
  const Case cases[] = {
      {"installed", "{}", std::nullopt, 1, LyceoPhase::SignedIn, std::nullopt, true, false},
      {"8, then installed after the quick retry", credential("[" + retry + ",null]"), std::nullopt, 2,
       LyceoPhase::SignedIn, std::nullopt, true, false},
      {"8 twice", credential(retry), "LYCEO_TRY_AGAIN", 2, LyceoPhase::SignedOut,
       LyceoNotice::NetworkUnavailable, true, false},
      {"9 five times", credential(too_soon), "LYCEO_TRY_AGAIN", 5, LyceoPhase::SignedOut,
       LyceoNotice::NetworkUnavailable, true, false},
      {"9, then 8 gets its quick retry in the next pass", credential("[" + too_soon + "," + retry + ",null]"),
       std::nullopt, 3, LyceoPhase::SignedIn, std::nullopt, true, false},
      {"9, then 8 twice", credential("[" + too_soon + "," + retry + "]"), "LYCEO_TRY_AGAIN", 3,
       LyceoPhase::SignedOut, LyceoNotice::NetworkUnavailable, true, false},
      {"3", credential(R"({"status":429})"), "LYCEO_RATE_LIMITED", 1, LyceoPhase::SignedOut,
       LyceoNotice::NetworkUnavailable, true, false},
      {"10", credential(R"({"status":502})"), "LYCEO_SERVICE_UNAVAILABLE", 1, LyceoPhase::SignedOut,
       LyceoNotice::NetworkUnavailable, true, false},
      {"11", credential(R"({"reset":true})"), "LYCEO_NETWORK", 1, LyceoPhase::SignedOut,
       LyceoNotice::NetworkUnavailable, true, false},
      {"4", credential(R"({"status":403,"code":"BANNED_USER"})"), "LYCEO_ACCOUNT_DISABLED", 1,
       LyceoPhase::SignedOut, LyceoNotice::AccountDisabled, false, false},
      {"6", credential(R"({"status":403})"), "LYCEO_NOT_ALLOWED", 1, LyceoPhase::SignedOut,
       LyceoNotice::AccountDisabled, false, false},
      {"13", credential(R"({"status":401})"), "LYCEO_SIGNED_OUT", 1, LyceoPhase::SignedOut,
       LyceoNotice::SessionExpired, false, false},
      {"12", credential(R"({"status":200,"rawBody":"not a credential"})"), "LYCEO_INVALID_RESPONSE", 1,
       LyceoPhase::SignedOut, std::nullopt, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "t-" + std::to_string(n++);
    Rig rig(restore_rig(service));
    service.set_scenario(c.scenario);
    const auto before = service.requests(kCredentialPath).size();
    auto result = restore(rig, "alice_01", token);
    service.set_scenario("{}");
    EXPECT_EQ(service.requests(kCredentialPath).size() - before, c.requests);
    if (c.code)
      EXPECT_EQ(result, std::unexpected(*c.code));
    else
      EXPECT_TRUE(result) << result.error();

    const auto s = rig.status();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.notice, c.notice);
    EXPECT_EQ(s.remembered, c.entry_kept);
    EXPECT_EQ(s.username, "alice_01");
    {
      std::lock_guard l(rig.stores.m);
      EXPECT_EQ(rig.stores.remembered.has_value(), c.entry_kept);
      if (c.entry_kept && rig.stores.remembered) {
        EXPECT_EQ(rig.stores.remembered->second, token);
      }
    }
    if (c.phase == LyceoPhase::SignedIn) {
      EXPECT_TRUE(session::credential());
    } else {
      auto r = session::lock_state(*rig.g);
      EXPECT_FALSE(r->session_token);
      EXPECT_FALSE(r->pending_terms);
    }
    EXPECT_TRUE(fwtest::eventually([&] {
      auto announced = rig.announced_so_far();
      return !announced.empty() && announced.back().phase == c.phase;
    }));
    // A background sign-out runs on the rig's runtime: it is seen before the rig goes, or a wrong one
    // is given the time to show.
    if (c.signed_out)
      EXPECT_TRUE(fwtest::eventually([&] { return tokens_signed_out(service).contains(token); }));
    else
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tokens_signed_out(service).contains(token), c.signed_out);
  }
}

// The service's waits are the ones it names, and there are four of them at most.
TEST(Restore, WaitsTheSecondsTheServiceNames) {
  test_account::AccountService service(restore_service());
  auto options = restore_rig(service);
  options.session.restore_wait_second = 10ms;
  Rig rig(std::move(options));
  service.set_scenario(
      R"({"/api/auth/lyceo/desktop/credential":{"status":429,"code":"TOO_SOON","retryAfter":"3"}})");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(restore(rig, "alice_01", "t-20"), std::unexpected(std::string("LYCEO_TRY_AGAIN")));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4 * 3 * 10ms);
  EXPECT_EQ(service.requests(kCredentialPath).size(), 5u);
}

// An account that has not accepted the current terms waits for them with the remembered token; when
// the terms cannot be read the restore still ends signed out, by the same rules as a refused
// credential.
TEST(Restore, TermsRequired) {
  test_account::AccountService service(restore_service());
  struct Case {
    const char* name;
    std::string scenario;  // of the terms lookup
    std::optional<std::string> code;
    LyceoPhase phase;
    std::optional<LyceoNotice> notice;
    bool entry_kept;
    bool signed_out;
  };
  const Case cases[] = {
      {"readable terms", "{}", std::nullopt, LyceoPhase::TermsRequired, std::nullopt, true, false},
      {"text after the object",
       R"({"GET /api/auth/lyceo/desktop/tos":{"status":200,"rawBody":"{\"version\":\"2026-09\"} x"}})",
       "LYCEO_INVALID_RESPONSE", LyceoPhase::SignedOut, std::nullopt, false, true},
      {"service unavailable", R"({"GET /api/auth/lyceo/desktop/tos":{"status":503}})",
       "LYCEO_SERVICE_UNAVAILABLE", LyceoPhase::SignedOut, LyceoNotice::NetworkUnavailable, true, false},
      {"signed out", R"({"GET /api/auth/lyceo/desktop/tos":{"status":401}})", "LYCEO_SIGNED_OUT",
       LyceoPhase::SignedOut, LyceoNotice::SessionExpired, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A token of its own: the background sign-out of one case must not end the next one's session.
    const std::string token = "t-carol-" + std::to_string(n++);
    Rig rig(restore_rig(service));
    const auto signed_out_before = service.requests(kSignOutPath).size();
    service.set_scenario(c.scenario);
    auto result = restore(rig, "carol_03", token);
    service.set_scenario("{}");
    if (c.code)
      EXPECT_EQ(result, std::unexpected(*c.code));
    else
      EXPECT_TRUE(result) << result.error();
    ASSERT_FALSE(service.requests(kTermsPath).empty());
    EXPECT_EQ(service.requests(kTermsPath).back().header("authorization"), "Bearer " + token);

    const auto s = rig.status();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_EQ(s.notice, c.notice);
    EXPECT_EQ(s.username, "carol_03");
    EXPECT_EQ(s.remembered, c.entry_kept);
    {
      std::lock_guard l(rig.stores.m);
      EXPECT_EQ(rig.stores.remembered.has_value(), c.entry_kept);
    }
    if (c.phase == LyceoPhase::TermsRequired) {
      EXPECT_EQ(s.terms_version, "2026-09");
      auto r = session::lock_state(*rig.g);
      ASSERT_TRUE(r->pending_terms);
      EXPECT_EQ(r->pending_terms->session_token->expose(), token);
      EXPECT_EQ(r->pending_terms->username, "carol_03");
      EXPECT_TRUE(r->pending_terms->remember);
    } else {
      EXPECT_FALSE(s.terms_version);
      EXPECT_FALSE(session::lock_state(*rig.g)->pending_terms);
    }
    if (c.signed_out)
      EXPECT_TRUE(
          fwtest::eventually([&] { return service.requests(kSignOutPath).size() > signed_out_before; }));
    else
      EXPECT_EQ(service.requests(kSignOutPath).size(), signed_out_before);
  }
}

// A restore that finds the session moved on before it got the operation lock leaves everything to
// whoever moved it.
TEST(Restore, BusyWhenThePhaseOrTheGenerationChangedBeforeTheLock) {
  test_account::AccountService service(restore_service());
  for (bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "generation raised" : "phase changed");
    Rig rig(restore_rig(service));
    prepare(rig, "alice_01", "t-21");
    auto held = rig.g->operation_lock.try_lock();
    ASSERT_TRUE(held);
    auto task = session::spawn_restore(rig.handle, {"alice_01", base::Secret("t-21")});
    if (forgotten)
      ++rig.g->restore_generation;
    else
      session::lock_state(*rig.g)->phase = LyceoPhase::SigningIn;
    const auto requests = service.requests().size();
    held->unlock();
    auto joined = task.wait();
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, std::unexpected(std::string("LYCEO_BUSY")));
    EXPECT_EQ(service.requests().size(), requests);
    EXPECT_EQ(rig.status().phase, forgotten ? LyceoPhase::Restoring : LyceoPhase::SigningIn);
    std::lock_guard l(rig.stores.m);
    EXPECT_TRUE(rig.stores.remembered);
    EXPECT_EQ(rig.stores.deletes, 0);
  }
}

// A forget raises the generation and aborts the restore through its slot: a restore aborted while it
// waits for the service makes no change, and one whose generation moved while it waited does not
// settle a failure over the forget.
TEST(Restore, ForgottenWhileAskingTheService) {
  test_account::AccountService service(restore_service());
  for (bool aborted : {true, false}) {
    SCOPED_TRACE(aborted ? "aborted" : "generation raised");
    Rig rig(restore_rig(service));
    service.set_scenario(R"({"/api/auth/lyceo/desktop/credential":{"status":401,"delayMs":300}})");
    prepare(rig, "alice_01", "t-22");
    const auto seen = rig.announcements();
    const auto asked = service.requests(kCredentialPath).size();
    auto task = session::spawn_restore(rig.handle, {"alice_01", base::Secret("t-22")});
    ASSERT_TRUE(fwtest::eventually([&] { return service.requests(kCredentialPath).size() > asked; }));
    ++rig.g->restore_generation;
    if (aborted) {
      auto slot = session::replace_restore_handle(*rig.g, std::nullopt);
      ASSERT_TRUE(slot);
      (*slot)();
    }
    auto joined = task.wait();
    if (aborted) {
      // Cancelled at its wait, or ended by the cancelled request's failure: either way no success.
      EXPECT_TRUE(!joined ? joined.error().cancelled : !*joined);
    } else {
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, std::unexpected(std::string("LYCEO_SIGNED_OUT")));
    }
    service.set_scenario("{}");
    EXPECT_EQ(rig.status().phase, LyceoPhase::Restoring);
    EXPECT_EQ(rig.announcements(), seen);
    EXPECT_FALSE(rig.g->operation_lock.is_locked());
    std::lock_guard l(rig.stores.m);
    EXPECT_TRUE(rig.stores.remembered);
  }
}

// Without an account client nothing can be asked: the restore ends signed out and forgets the entry,
// instead of staying in restoring.
TEST(Restore, WithoutAnAccountClient) {
  RigOptions options;
  options.session.web_app_origin = "http://account.test";  // not an https origin: no client
  Rig rig(std::move(options));
  ASSERT_FALSE(rig.g->account_client);
  EXPECT_EQ(restore(rig, "alice_01", "t-23"), std::unexpected(std::string("LYCEO_INTERNAL")));
  const auto s = rig.status();
  EXPECT_EQ(s.phase, LyceoPhase::SignedOut);
  EXPECT_FALSE(s.notice);
  EXPECT_FALSE(s.remembered);
  std::lock_guard l(rig.stores.m);
  EXPECT_FALSE(rig.stores.remembered);
}

TEST(Restore, BeforeTheSessionIsInstalled) {
  session::testing::uninstall_state();
  runtime::Runtime rt;
  auto result = runtime::block_on(rt, session::restore_task({}, {"alice_01", base::Secret("t-24")}, 0));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::unexpected(std::string("LYCEO_UNAVAILABLE")));
}

// The start at launch: the provider list always, the restore only for a remembered session while
// signed out.
TEST(Start, RestoresARememberedSession) {
  test_account::AccountService service(restore_service());
  Rig rig(restore_rig(service));
  {
    std::lock_guard l(rig.stores.m);
    rig.stores.remembered.emplace("alice_01", "t-25");
  }
  session::start(rig.handle);
  // Restoring is shown at once, under the remembered name; the restore then installs the session.
  ASSERT_TRUE(fwtest::eventually([&] { return rig.announcements() >= 1; }));
  const auto first = rig.announced_so_far().front();
  EXPECT_EQ(first.phase, LyceoPhase::Restoring);
  EXPECT_EQ(first.username, "alice_01");
  EXPECT_TRUE(first.remembered);
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().phase == LyceoPhase::SignedIn; }));
  EXPECT_TRUE(fwtest::eventually([&] { return rig.status().providers.size() == 1; }));
  EXPECT_TRUE(rig.status().remembered);
  auto slot = session::replace_restore_handle(*rig.g, std::nullopt);
  EXPECT_TRUE(slot.has_value()) << "the restore's abort handle is in the slot";
}

TEST(Start, WithoutAnEntryOrOutsideSignedOutNothingIsRestored) {
  test_account::AccountService service(restore_service());
  for (bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "signing in already" : "nothing remembered");
    Rig rig(restore_rig(service));
    if (remembered) {
      std::lock_guard l(rig.stores.m);
      rig.stores.remembered.emplace("alice_01", "t-26");
      session::lock_state(*rig.g)->phase = LyceoPhase::SigningIn;
    }
    const auto credentials = service.requests(kCredentialPath).size();
    session::start(rig.handle);
    // The provider list still arrives, and is the one change announced.
    ASSERT_TRUE(fwtest::eventually([&] { return rig.announcements() == 1; }));
    const auto s = rig.status();
    EXPECT_EQ(s.phase, remembered ? LyceoPhase::SigningIn : LyceoPhase::SignedOut);
    EXPECT_EQ(s.providers, std::vector<session::LyceoProvider>{session::LyceoProvider::Google});
    EXPECT_FALSE(s.remembered);
    EXPECT_FALSE(s.username);
    EXPECT_EQ(service.requests(kCredentialPath).size(), credentials);
    EXPECT_FALSE(session::replace_restore_handle(*rig.g, std::nullopt).has_value());
    std::lock_guard l(rig.stores.m);
    EXPECT_EQ(rig.stores.remembered.has_value(), remembered);
  }
}

}  // namespace
