#include "companion/voice_handoff.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "companion/policy.hpp"
#include "startup/app_runtime.hpp"

namespace companion_window {

bool valid_scope(std::string_view scope) {
  if (base::trim(scope).empty() || scope.size() > scope_limit_bytes)
    return false;
  for (std::size_t i = 0; i < scope.size();) {
    auto c = base::utf8_decode_one(scope.substr(i));
    if (!c || c->code_point <= 0x1f || (c->code_point >= 0x7f && c->code_point <= 0x9f))
      return false;
    i += c->length;
  }
  return true;
}

Answer<std::string> voice_claim_on_main_thread(const framework::AppHandle& app,
                                               const framework::Webview& webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return std::unexpected(std::move(ok.error()));
  std::string lease = make_lease();
  auto state = states(app).voice_background.lock();
  if (!state)
    return fail(voice_state_unavailable_text);
  // A claim always supersedes: the older lease's watch ends at its next check.
  (*state)->lease = lease;
  (*state)->renewed_at = clock()->steady_now();
  return lease;
}

Answer<void> voice_keepalive_on_main_thread(const framework::AppHandle& app,
                                            const framework::Webview& webview, const std::string& lease,
                                            bool active) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return std::unexpected(std::move(ok.error()));
  auto state = states(app).voice_background.lock();
  if (!state)
    return fail(voice_state_unavailable_text);
  VoiceBackgroundState& s = **state;
  if (active) {
    const auto now = clock()->steady_now();
    const bool live = !lease.empty() && lease == s.lease && s.renewed_at &&
                      !lease_expired(*s.renewed_at, now, voice_lease_life);
    // A stale lease stays stored until its watch revokes it; no keepalive revives it.
    if (!live)
      return fail(voice_expired_text);
    s.renewed_at = now;
    return {};
  }
  if (lease == s.lease)
    s = VoiceBackgroundState{};
  return {};
}

Answer<std::optional<std::string>> apply_voice_intent(VoiceIntentState& state,
                                                      const std::optional<std::string>& scope,
                                                      std::optional<bool> enabled) {
  if (!scope && !enabled)
    return state.scope;
  if (!scope || !enabled)
    return fail(intent_incomplete_text);
  if (!valid_scope(*scope))
    return fail(intent_invalid_text);
  if (*enabled)
    state.scope = *scope;
  else if (state.scope == scope)
    state.scope.reset();
  return state.scope;
}

Answer<std::optional<std::string>> voice_intent_on_main_thread(const framework::AppHandle& app,
                                                               const framework::Webview& webview,
                                                               const std::optional<std::string>& scope,
                                                               std::optional<bool> enabled) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return std::unexpected(std::move(ok.error()));
  auto state = states(app).voice_intent.lock();
  if (!state)
    return fail(intent_unavailable_text);
  return apply_voice_intent(**state, scope, enabled);
}

namespace {
bool main_window_present(const framework::AppHandle& app) {
  return app.get_window(main_label) &&
         check_requester(framework::Webview(app, std::string(main_label)), ExpectedWindow::main).has_value();
}
}  // namespace

Answer<bool> voice_background_check_on_main_thread(const framework::AppHandle& app,
                                                   const std::string& lease) {
  const bool present = main_window_present(app);
  {
    auto state = states(app).voice_background.lock();
    if (!state)
      return fail(voice_state_unavailable_text);
    VoiceBackgroundState& s = **state;
    if (s.lease != lease)
      return false;  // released, superseded or already revoked
    if (present && !s.lease.empty() && s.renewed_at &&
        !lease_expired(*s.renewed_at, clock()->steady_now(), voice_lease_life))
      return true;
    s = VoiceBackgroundState{};
  }
  if (!main_window_present(app))
    return false;
  auto script =
      page_event_script(voice_expired_event, boost::json::value(boost::json::object{{"lease", lease}}));
  if (!script)
    return std::unexpected(std::move(script.error()));
  if (auto window = app.get_window(main_label))
    (void)window->eval(std::move(*script));
  return false;
}

runtime::Task<void> watch_voice_background(framework::Webview webview, std::string lease) {
  const framework::AppHandle app = webview.app();
  auto time = clock();
  for (;;) {
    co_await time->sleep(watch_period);
    auto step = [app, lease] { return voice_background_check_on_main_thread(app, lease); };
    auto keep = co_await call_on_main_thread<bool>(app, std::move(step));
    if (!keep || !*keep)
      co_return;
  }
}

runtime::Task<Answer<std::string>> voice_claim(framework::AppHandle app, framework::Webview webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto step = [app, webview] { return voice_claim_on_main_thread(app, webview); };
  auto lease = co_await call_on_main_thread<std::string>(app, std::move(step));
  if (lease)
    (void)runtime::spawn(startup::runtime_of(app), watch_voice_background(webview, *lease));
  co_return lease;
}

runtime::Task<Answer<void>> voice_keepalive(framework::AppHandle app, framework::Webview webview,
                                            std::string lease, bool active) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // A named step with copied captures: GCC 12 mishandles init-captures of a coroutine's parameters in a
  // temporary that is awaited in place.
  auto step = [app, webview, lease, active] {
    return voice_keepalive_on_main_thread(app, webview, lease, active);
  };
  co_return co_await call_on_main_thread<void>(app, std::move(step));
}

runtime::Task<Answer<std::optional<std::string>>> voice_intent(framework::AppHandle app,
                                                               framework::Webview webview,
                                                               std::optional<std::string> scope,
                                                               std::optional<bool> enabled) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto step = [app, webview, scope, enabled] {
    return voice_intent_on_main_thread(app, webview, scope, enabled);
  };
  co_return co_await call_on_main_thread<std::optional<std::string>>(app, std::move(step));
}

}  // namespace companion_window
