#include "shell/sign_in_windows.hpp"

#include "lyceo/session.hpp"

#include <thread>
#include <utility>
#include <variant>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "config/capabilities.hpp"
#include "desktop/windows.hpp"
#include "lyceo/session.hpp"
#include "startup/app_runtime.hpp"
#include "startup/init_state.hpp"
#include "startup/sign_in_gate.hpp"
#include "startup/startup_state.hpp"

namespace desktop_account {

namespace {

constexpr std::string_view kMainLabel = "main";

std::expected<framework::Window, std::string> create_loading_window(const framework::AppHandle& app) {
  return windows::create_loading_window(app);
}

std::expected<void, std::string> create_main_window(const framework::AppHandle& app) {
  return windows::create_main_window(app);
}

}  // namespace

std::string recreate_main_window_error(std::string_view error) {
  return "Failed to recreate main window: " + std::string(error);
}

std::expected<framework::Window, std::string> open_loading_window(const framework::AppHandle& app) {
  auto window = create_loading_window(app);
  if (!window)
    return std::unexpected("Failed to create loading window: " + window.error());
  return window;
}

std::expected<void, std::string> open_main_window(const framework::AppHandle& app) {
  if (auto made = create_main_window(app); !made)
    return std::unexpected("Failed to create main window: " + made.error());
  return {};
}

std::expected<void, std::string> close_sign_in_window(const framework::AppHandle& app) {
  auto window = app.get_window(config::kSignInWindowLabel);
  if (!window)
    return {};
  if (auto closed = window->request_close(); !closed)
    return std::unexpected("Failed to close login window: " + closed.error());
  return {};
}

std::expected<void, std::string> open_sign_in_window(const framework::AppHandle& app) {
  return windows::open_sign_in_window(app);
}

namespace {

// The window operation of an admitted step, on the main thread; the caller holds the transition lock.
StepOutcome run_operation(const framework::AppHandle& app, WindowOperation operation) {
  StepOutcome outcome;
  std::expected<void, std::string> ran;
  switch (operation) {
    case WindowOperation::none:
      break;
    case WindowOperation::open_loading: {
      auto window = open_loading_window(app);
      if (window)
        outcome.window = std::move(*window);
      else
        ran = std::unexpected(std::move(window.error()));
      break;
    }
    case WindowOperation::open_main:
      ran = open_main_window(app);
      break;
    case WindowOperation::ensure_main:
      if (!app.get_window(kMainLabel))
        ran = open_main_window(app);
      break;
    case WindowOperation::close_sign_in:
      ran = close_sign_in_window(app);
      break;
  }
  if (ran) {
    outcome.kind = StepOutcome::Kind::done;
  } else {
    outcome.kind = StepOutcome::Kind::failed;
    outcome.error = std::move(ran.error());
  }
  return outcome;
}

// Whether the held transition lock admits the captured key; the refusal otherwise. The state lock
// is released before the operation runs.
std::optional<std::string> refusal_of(std::string_view captured) {
  auto held = state();
  if (!held)
    return std::move(held.error());
  if (!detail::accepts(**held, captured))
    return std::string(account_changed_text);
  return std::nullopt;
}

// A refusal looked at again once both locks are released: a key that really changed is skipped.
StepOutcome refused(std::string_view captured, std::string refusal) {
  StepOutcome outcome;
  auto current = current_binding();
  if (!current) {
    outcome.kind = StepOutcome::Kind::failed;
    outcome.error = std::move(current.error());
  } else if (!*current || **current != captured) {
    outcome.kind = StepOutcome::Kind::skipped;
  } else {
    outcome.kind = StepOutcome::Kind::failed;
    outcome.error = std::move(refusal);
  }
  return outcome;
}

}  // namespace

void restore_windows_after_sign_in(const framework::AppHandle& app, std::string captured,
                                   WindowOperation operation, runtime::OneShotSender<StepOutcome> reply) {
  StepOutcome outcome;
  std::optional<std::string> refusal;
  {
    // Never waited for here: the holder may be an account-bound step busy with network requests.
    auto transition = try_hold_transition();
    if (!transition && transition.error() == being_updated_text) {
      // Tried again shortly as a new job, so the main thread runs everything else meanwhile. Waiting
      // for the lock off the main thread and then asking the main thread for the operation would
      // hold the lock while waiting for the main thread, which may itself be waiting for a lock
      // whose holder waits for this one.
      startup::runtime_of(app).post_blocking([app, captured = std::move(captured), operation,
                                              reply = std::move(reply)]() mutable {
        std::this_thread::sleep_for(busy_retry_delay);
        auto again = [app, captured = std::move(captured), operation, reply = std::move(reply)]() mutable {
          restore_windows_after_sign_in(app, std::move(captured), operation, std::move(reply));
        };
        (void)app.run_on_main_thread(std::move(again));  // dropped: the caller sees it interrupted
      });
      return;
    }
    if (!transition)
      refusal = std::move(transition.error());
    else
      refusal = refusal_of(captured);
    if (transition && !refusal)
      outcome = run_operation(app, operation);
  }  // both locks are released before the refusal is looked at again and before the answer
  if (refusal)
    outcome = refused(captured, std::move(*refusal));
  (void)reply.send(std::move(outcome));
}

std::expected<void, std::string> replace_sign_in_window(const framework::AppHandle& app) {
  {
    auto held = state();
    if (!held || !(*held)->signed_in)
      return base::fail(sign_in_unavailable_text);
  }
  const auto init = app.try_state<InitState>();
  if (init == nullptr || !std::holds_alternative<init_step::Done>(init->subscribe().borrow()))
    return {};  // initialisation is still running: the start-up task opens the windows itself
  // An open main window is brought forward; a new one stays hidden until its page has painted (or
  // its reveal fallback fires), like every main window.
  if (auto made = create_main_window(app); !made)
    return std::unexpected(recreate_main_window_error(made.error()));
  (void)close_sign_in_window(app);
  if (const auto status = app.try_state<startup_status::Startup>())
    status->set_phase(startup_status::Phase::Ready);
  return {};
}

std::expected<void, std::string> complete_sign_in_within_gate(
    const framework::AppHandle& app, const std::string& binding_key,
    std::optional<std::uint64_t> expected_restore_generation) {
  auto* session = lyceo::session::globals();
  const std::uint64_t current_restore_generation =
      session != nullptr ? session->restore_generation.load(std::memory_order_acquire) : 0;
  if (expected_restore_generation && *expected_restore_generation != current_restore_generation)
    return base::fail(signed_out_code);
  if (auto replaced = replace_sign_in_window(app); !replaced)
    return replaced;
  if (const auto gate = app.try_state<startup_task::SignInGate>())
    gate->open(binding_key);
  return {};
}

std::expected<void, std::string> complete_sign_in(const framework::AppHandle& app, std::string binding_key,
                                                  std::optional<std::uint64_t> expected_restore_generation) {
  return with_current_account(binding_key, [&] {
    return complete_sign_in_within_gate(app, binding_key, expected_restore_generation);
  });
}

}  // namespace desktop_account
