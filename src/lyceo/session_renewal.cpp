#include "lyceo/session_renewal.hpp"

#include <cstdio>
#include <ctime>

#include "logging/logging.hpp"
#include "lyceo/session.hpp"
#include "lyceo/session_install.hpp"

namespace lyceo::session {

namespace proxy = lyceo_gateway::proxy;
namespace account = lyceo_gateway::account;

namespace {

// Expires the session for a refusal of `refused`, unless the session has moved on to another token
// meanwhile (a new sign-in must not end because of a late answer about the old one).
void expire_for(const framework::AppHandle& app, SessionGlobals& g, const SharedSecret& refused,
                LyceoNotice notice) {
  {
    auto r = lock_state(g);
    if (r->session_token != refused)
      return;
  }
  expire(app, g, notice);
}

}  // namespace

std::string key_expiry_text(base::WallTime time) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string digits(frac);
    // Groups of three digits: milliseconds, microseconds or nanoseconds.
    while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0)
      digits.resize(digits.size() - 3);
    out += '.';
    out += digits;
  }
  out += "+00:00";
  return out;
}

runtime::Task<proxy::RenewResult> renew_key(framework::AppHandle app) {
  SessionGlobals* g = globals();
  if (g == nullptr)
    co_return std::unexpected(account::AccountFailure{account::kInternal, 0});
  SharedSecret token;
  std::optional<std::string> username;
  {
    auto r = lock_state(*g);
    token = r->session_token;
    username = r->username;
  }
  if (!token || !username)
    co_return std::unexpected(account::AccountFailure{account::kSignedOut, 0});
  if (!g->account_client)
    co_return std::unexpected(account::AccountFailure{account::kInternal, 0});
  auto reply = co_await account::renew_credential(*g->account_client, token, username);
  if (!reply && reply.error().error_index == account::kTryAgain) {
    co_await runtime::sleep(g->options.renewal_retry_delay);
    reply = co_await account::renew_credential(*g->account_client, token, username);
  }
  if (!reply) {
    switch (reply.error().error_index) {
      case account::kAccountDisabled:
      case account::kNotAllowed:
        expire_for(app, *g, token, LyceoNotice::AccountDisabled);
        break;
      case account::kSignedOut:
        expire_for(app, *g, token, LyceoNotice::SessionExpired);
        break;
      default:
        break;
    }
    co_return std::unexpected(reply.error());
  }
  {
    auto r = lock_state(*g);
    if (r->phase == LyceoPhase::SignedIn && r->session_token == token) {
      r->invite_code = reply->invite_code;
      r->invites_left = reply->invites_left;
    }
  }
  announce(app);
  co_return std::move(*reply);
}

runtime::Task<void> renew_key_task(framework::AppHandle app, runtime::Receiver<proxy::GatewayEvent> reports) {
  while (true) {
    auto report = co_await reports.recv();
    if (!report)
      co_return;  // the proxy dropped its side
    SessionGlobals* g = globals();
    if (g == nullptr)
      continue;
    if (auto* renewed = std::get_if<proxy::events::Renewed>(&*report)) {
      {
        auto r = lock_state(*g);
        r->key_expires_at = key_expiry_text(renewed->expires_at);
      }
      announce(app);
    } else if (auto* failed = std::get_if<proxy::events::Failed>(&*report)) {
      LOG_WARN_WITH(log_target, logging::fields("code", error_code(failed->error_index)),
                    "Lyceo could not renew the gateway key");
    } else if (auto* expired = std::get_if<proxy::events::Expired>(&*report)) {
      bool current = true;
      {
        auto r = lock_state(*g);
        if (r->gateway)
          current = r->gateway->revision() == expired->revision;
      }
      if (!current)
        continue;  // a newer key or another session is in place: the report is late
      bool signed_in = false;
      {
        auto r = lock_state(*g);
        signed_in = r->phase == LyceoPhase::SignedIn;
      }
      if (signed_in)
        expire(app, *g, LyceoNotice::SessionExpired);
      else
        announce(app);
    }
  }
}

}  // namespace lyceo::session
