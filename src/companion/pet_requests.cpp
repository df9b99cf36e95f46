#include "companion/pet_requests.hpp"

#include <type_traits>
#include <unordered_set>

#include "base/text.hpp"
#include "companion/pet_window.hpp"

namespace companion_window {

namespace act = policy::action;

bool voice_token_matches(const PetState& state, std::string_view token) {
  return !token.empty() && state.payload && state.payload->voice && state.payload->voice->token == token;
}

bool review_available(const PetState& state, std::string_view token) {
  if (!voice_token_matches(state, token))
    return false;
  const auto& attention = state.payload->voice->attention;
  return attention && !base::trim(*attention).empty();
}

std::optional<bool> screen_available(const PetState& state, std::string_view token) {
  if (!voice_token_matches(state, token) || !state.payload->voice->active)
    return std::nullopt;
  return state.payload->voice->screen.value_or(false);
}

bool task_available(const PetState& state, std::string_view task_id) {
  if (!state.payload)
    return false;
  for (const auto& t : state.payload->tasks)
    if (t.id == task_id)
      return true;
  return false;
}

bool context_selection_valid(const PetState& state, const std::optional<std::vector<std::string>>& tokens) {
  if (!tokens)
    return true;
  if (tokens->size() > 8)
    return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& t : *tokens)
    if (!seen.insert(t).second)
      return false;
  if (tokens->empty())
    return true;
  if (!state.payload || !state.payload->context || state.payload->context->empty())
    return false;
  for (const auto& t : *tokens) {
    bool found = false;
    for (const auto& c : *state.payload->context)
      found = found || c.token == t;
    if (!found)
      return false;
  }
  return true;
}

namespace {

// Show, unminimize and focus, stopping at the first failure.
bool bring_forward(const framework::Window& window) {
  return window.show() && window.unminimize() && window.set_focus();
}

// Runs `check` on the pet state under its lock: the lock's failure, or whether the check passed.
template <class F>
std::expected<bool, std::string> with_state(const framework::AppHandle& app, F check) {
  auto state = states(app).pet.lock();
  if (!state)
    return fail(state_unavailable_text);
  return check(**state);
}

}  // namespace

Answer<void> action_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                   CompanionWindowRequest request) {
  if (auto ok = check_requester(webview, ExpectedWindow::pet); !ok)
    return ok;
  if (auto ok = check_lease(app, request.lease); !ok)
    return ok;
  auto pet = app.get_window(pet_label);
  if (!pet)
    return fail("The desktop pet is unavailable");

  // A checked action that the main window handles: its check under the lock, then the delivery.
  auto checked_delivery = [&](auto check, std::string_view refusal) -> Answer<void> {
    auto passed = with_state(app, check);
    if (!passed)
      return std::unexpected(std::move(passed.error()));
    if (!*passed)
      return fail(refusal);
    return deliver_request(app, request);
  };
  auto delivery_then_forward = [&](auto check, std::string_view refusal,
                                   std::string_view not_shown) -> Answer<void> {
    if (auto ok = checked_delivery(check, refusal); !ok)
      return ok;
    auto main = main_window(app);
    if (!main)
      return std::unexpected(std::move(main.error()));
    if (!bring_forward(*main))
      return fail(not_shown);
    return {};
  };

  return std::visit(
      [&]<class A>(const A& a) -> Answer<void> {
        if constexpr (std::is_same_v<A, act::Open>) {
          return checked_delivery([&](const PetState& s) { return task_available(s, a.task_id); },
                                  "That pet task is no longer available");
        } else if constexpr (std::is_same_v<A, act::Voice>) {
          return checked_delivery([&](const PetState& s) { return voice_token_matches(s, a.token); },
                                  "That pet voice control is no longer available");
        } else if constexpr (std::is_same_v<A, act::Mute> || std::is_same_v<A, act::Output>) {
          return checked_delivery(
              [&](const PetState& s) { return voice_token_matches(s, a.token) && s.payload->voice->active; },
              "That pet voice control is no longer available");
        } else if constexpr (std::is_same_v<A, act::Review>) {
          return delivery_then_forward([&](const PetState& s) { return review_available(s, a.token); },
                                       "There is no current voice request to review",
                                       "The voice request could not be shown");
        } else if constexpr (std::is_same_v<A, act::Screen>) {
          return delivery_then_forward(
              [&](const PetState& s) { return screen_available(s, a.token).value_or(false); },
              "Screen sharing is unavailable for this voice conversation",
              "The screen sharing selector could not be shown");
        } else if constexpr (std::is_same_v<A, act::Submit>) {
          return checked_delivery(
              [&](const PetState& s) {
                return policy::valid_message(a.text) && (!a.id || policy::valid_text(*a.id, 128)) &&
                       voice_token_matches(s, a.token) && context_selection_valid(s, a.context);
              },
              "That pet instruction is no longer available");
        } else if constexpr (std::is_same_v<A, act::Layout>) {
          if (a.height < 144 || a.height > 384)
            return fail("The pet card height is invalid");
          auto passed = with_state(app, [](const PetState&) { return true; });
          if (!passed)
            return std::unexpected(std::move(passed.error()));
          return {};
        } else if constexpr (std::is_same_v<A, act::Paint>) {
          if (auto png = policy::validate_pet_png(a.image); !png)
            return std::unexpected(std::move(png.error()));
          return {};
        } else if constexpr (std::is_same_v<A, act::Hide>) {
          auto delivered = deliver_request(app, request);
          if (auto hidden = hide_window(app, PetLogEvent::UserHide); !hidden)
            return hidden;
          return delivered;
        } else if constexpr (std::is_same_v<A, act::Drag>) {
          if (!pet->start_dragging())
            return fail("The desktop pet could not be moved");
          return {};
        } else {
          static_assert(std::is_same_v<A, act::Expand>);
          std::uint16_t size = 0;
          {
            auto state = states(app).pet.lock();
            if (!state)
              return fail(state_unavailable_text);
            PetState& s = **state;
            // The lease check and this hold are separate: a clean-up in between leaves no lease, and
            // the flag must not be set beside none.
            if (s.lease != request.lease)
              return fail(expired_scope_text);
            // Stored before the payload test: the page's choice stands even without content.
            s.expanded = a.expanded;
            if (!s.payload)
              return fail("The pet has no current content");
            size = s.payload->size;
          }
          if (auto ok = place_window(*pet, size, a.expanded, false); !ok)
            return ok;
          return publish_snapshot(app);
        }
      },
      static_cast<const policy::CompanionWindowAction::variant&>(request.action));
}

Answer<void> focus_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                  const std::string& lease, const std::string& task_id) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return ok;
  if (auto ok = check_lease(app, lease); !ok)
    return ok;
  auto available = with_state(app, [&](const PetState& s) { return task_available(s, task_id); });
  if (!available)
    return std::unexpected(std::move(available.error()));
  if (!*available)
    return fail("That pet task is no longer available");
  auto main = main_window(app);
  if (!main)
    return std::unexpected(std::move(main.error()));
  if (!bring_forward(*main))
    return fail("Brevaro could not be focused");
  return {};
}

Answer<void> hide_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                 const std::string& lease) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return ok;
  auto equal = with_state(app, [&](const PetState& s) { return s.lease == lease; });
  if (!equal)
    return std::unexpected(std::move(equal.error()));
  if (!*equal)
    return {};
  return hide_window(app, PetLogEvent::RendererHide);
}

Answer<bool> check_lease_holder(const framework::AppHandle& app, const std::string& lease) {
  const bool main_accepted =
      app.get_window(main_label) &&
      check_requester(framework::Webview(app, std::string(main_label)), ExpectedWindow::main).has_value();
  enum class Verdict { ended, owner_gone, alive, expired } verdict;
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    const PetState& s = **state;
    const auto now = clock()->steady_now();
    if (lease.empty() || lease != s.lease)
      verdict = Verdict::ended;
    else if (!main_accepted)
      verdict = Verdict::owner_gone;
    else if (!s.renewed_at || !lease_expired(*s.renewed_at, now, pet_lease_life))
      verdict = Verdict::alive;
    else
      verdict = Verdict::expired;
  }
  switch (verdict) {
    case Verdict::ended:
      log_event(app, PetLogEvent::WatchSuperseded);
      return false;
    case Verdict::alive:
      return true;
    case Verdict::expired:
    case Verdict::owner_gone: {
      auto hidden = hide_window(
          app, verdict == Verdict::expired ? PetLogEvent::WatchExpired : PetLogEvent::WatchOwnerUnavailable);
      if (!hidden)
        return std::unexpected(std::move(hidden.error()));
      return false;
    }
  }
  return false;
}

runtime::Task<void> lease_watchdog(framework::AppHandle app, std::string lease) {
  auto time = clock();
  for (;;) {
    co_await time->sleep(watch_period);
    auto step = [app, lease] { return check_lease_holder(app, lease); };
    auto keep = co_await call_on_main_thread<bool>(app, std::move(step));
    if (!keep) {
      log_event(app, PetLogEvent::WatchFailed);
      co_return;
    }
    if (!*keep)
      co_return;
  }
}

runtime::Task<Answer<void>> window_action(framework::AppHandle app, framework::Webview webview,
                                          CompanionWindowRequest request) {
  if (auto ok = check_requester(webview, ExpectedWindow::pet); !ok)
    co_return ok;
  // A named step with copied captures: GCC 12 mishandles init-captures of a coroutine's parameters in a
  // temporary that is awaited in place.
  auto step = [app, webview, request] { return action_on_main_thread(app, webview, request); };
  co_return co_await call_on_main_thread<void>(app, std::move(step));
}

runtime::Task<Answer<void>> window_focus(framework::AppHandle app, framework::Webview webview,
                                         std::string lease, std::string task_id) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return ok;
  auto step = [app, webview, lease, task_id] { return focus_on_main_thread(app, webview, lease, task_id); };
  co_return co_await call_on_main_thread<void>(app, std::move(step));
}

runtime::Task<Answer<void>> window_hide(framework::AppHandle app, framework::Webview webview,
                                        std::string lease) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return ok;
  auto step = [app, webview, lease] { return hide_on_main_thread(app, webview, lease); };
  co_return co_await call_on_main_thread<void>(app, std::move(step));
}

}  // namespace companion_window
