#include "companion/pet_lease.hpp"

#include "companion/pet_requests.hpp"
#include "companion/pet_window.hpp"
#include "logging/logging.hpp"
#include "startup/app_runtime.hpp"

namespace companion_window {

namespace {
constexpr std::string_view kTarget = "verizorodar_uva::companion_window";
}

Answer<std::string> claim_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto hidden = hide_window(app, PetLogEvent::Replaced); !hidden)
    return std::unexpected(std::move(hidden.error()));
  std::string lease = make_lease();
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    PetState& s = **state;
    s.payload.reset();
    s.expanded = false;
    s.lease = lease;
    s.renewed_at = clock()->steady_now();
  }
  log_event(app, PetLogEvent::Claimed);
  return lease;
}

Answer<void> sync_on_main_thread(const framework::AppHandle& app, const framework::Webview& webview,
                                 const std::string& lease, const CompanionWindowPayload& payload) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok) {
    log_event(app, PetLogEvent::SyncCaller);
    return ok;
  }
  if (auto ok = check_lease(app, lease); !ok) {
    log_event(app, PetLogEvent::SyncLease);
    return ok;
  }
  if (payload.image) {
    bool accepted = false;
    {
      auto state = states(app).pet.lock();
      if (!state)
        return fail(state_unavailable_text);
      const auto& stored = (*state)->payload;
      accepted = stored && stored->image && *stored->image == *payload.image;
    }
    if (!accepted) {
      log_event(app, PetLogEvent::SyncImage);
      return fail(macos_only_text);
    }
  }
  bool expanded = false;
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    PetState& s = **state;
    // Checked again under this hold: a clean-up from another thread may have ended the lease since
    // the lease check, and a payload must never be stored beside no lease.
    if (s.lease.empty() || s.lease != lease)
      return fail(expired_scope_text);
    s.payload = payload;
    s.renewed_at = clock()->steady_now();
    expanded = s.expanded;
  }
  auto window_failed = [&](PetLogEvent step, std::string sentence) -> Answer<void> {
    LOG_WARN_WITH(kTarget, logging::fields("step", int(step), "error", sentence),
                  "Desktop pet synchronization failed");
    (void)hide_window(app, step);
    return std::unexpected(std::move(sentence));
  };
  auto window = ensure_window(app);
  if (!window)
    return window_failed(PetLogEvent::SyncWindow, std::move(window.error()));
  auto& [pet, created_now] = *window;
  if (auto ok = place_window(pet, payload.size, expanded, created_now); !ok)
    return window_failed(PetLogEvent::SyncGeometry, std::move(ok.error()));
  if (auto ok = publish_snapshot(app); !ok)
    return window_failed(PetLogEvent::SyncPublish, std::move(ok.error()));
  const auto before = pet.is_visible();
  const bool was_visible = before && *before;
  if (auto ok = show_window(pet); !ok)
    return window_failed(PetLogEvent::SyncShow, std::move(ok.error()));
  if (!was_visible)
    log_event(app, PetLogEvent::Shown);
  if (auto after = pet.is_visible(); !after || !*after)
    return window_failed(PetLogEvent::SyncVisibility, "The desktop pet is not visible");
  return {};
}

Answer<CompanionWindowSnapshot> read_on_main_thread(const framework::AppHandle& app,
                                                    const framework::Webview& webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::pet); !ok)
    return std::unexpected(std::move(ok.error()));
  bool expired = false;
  {
    auto state = states(app).pet.lock();
    if (!state)
      return fail(state_unavailable_text);
    const PetState& s = **state;
    expired = s.renewed_at && lease_expired(*s.renewed_at, clock()->steady_now(), pet_lease_life);
  }
  if (expired)
    if (auto hidden = hide_window(app, PetLogEvent::ReadExpired); !hidden)
      return std::unexpected(std::move(hidden.error()));
  auto state = states(app).pet.lock();
  if (!state)
    return fail(state_unavailable_text);
  return snapshot(**state);
}

runtime::Task<Answer<std::string>> window_claim(framework::AppHandle app, framework::Webview webview) {
  (void)app;
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  co_return fail(macos_only_text);
}

runtime::Task<Answer<std::string>> claim_with_watchdog(framework::AppHandle app, framework::Webview webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto step = [app, webview] { return claim_on_main_thread(app, webview); };
  auto lease = co_await call_on_main_thread<std::string>(app, std::move(step));
  if (lease)
    (void)runtime::spawn(startup::runtime_of(app), lease_watchdog(app, *lease));
  co_return lease;
}

runtime::Task<Answer<void>> window_sync(framework::AppHandle app, framework::Webview webview,
                                        std::string lease, CompanionWindowPayload payload) {
  if (auto ok = check_requester(webview, ExpectedWindow::main); !ok) {
    log_event(app, PetLogEvent::SyncCaller);
    co_return ok;
  }
  if (auto ok = policy::validate_payload(payload); !ok) {
    log_event(app, PetLogEvent::SyncPayload);
    co_return ok;
  }
  // A named step with copied captures: GCC 12 mishandles init-captures of a coroutine's parameters in a
  // temporary that is awaited in place.
  auto step = [app, webview, lease, payload] { return sync_on_main_thread(app, webview, lease, payload); };
  auto r = co_await call_on_main_thread<void>(app, std::move(step));
  if (!r)
    log_event(app, PetLogEvent::SyncDispatch);
  co_return r;
}

runtime::Task<Answer<CompanionWindowSnapshot>> window_read(framework::AppHandle app,
                                                           framework::Webview webview) {
  if (auto ok = check_requester(webview, ExpectedWindow::pet); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto step = [app, webview] { return read_on_main_thread(app, webview); };
  co_return co_await call_on_main_thread<CompanionWindowSnapshot>(app, std::move(step));
}

}  // namespace companion_window
