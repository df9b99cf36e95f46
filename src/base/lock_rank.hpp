#pragma once
// The one order in which the shell's shared locks may be taken.
//
// A thread that holds a ranked lock may take only locks ranked after it, so two threads can never wait
// for each other in a circle. The list is outermost first: each lock sits after every lock that some
// code holds while taking it. Locks that are never nested still get a place, so that a change that
// comes to nest them has an order to follow instead of a new one to invent.
//
// `base::Mutex` and `base::RwLock` take their rank at construction. In debug builds each thread keeps
// the ranks it holds, and taking a lock that is not ranked strictly after every one of them (the same
// rank twice included) is a bug: `base::panic` names both ranks, before the lock is waited for. A lock
// made without a rank is a leaf that is not checked. Release builds keep no ranks and check nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/panic.hpp"

namespace base {

enum class LockRank : std::uint8_t {
  // task_shutdown::Shutdown::state: the quit and checkpoint record; gated operations run under it.
  shutdown_state,
  // service_recovery::Recovery::state: the local-service recovery record; its steps run under it.
  service_recovery,
  // desktop_account::detail::transition_lock(): held through an account change or gated operation.
  account_transition,
  // gateway_recovery::Recovery::fields: the model-connection recovery's expected account.
  model_connection_recovery,
  // device_authority::DesktopAccountClient::inner: the desktop-account client's lease and cache.
  account_client,
  // desktop_account::detail::state_cell(): the account state (device id, revision, sign-in).
  account_state,
  // server::ServerState::owned: which local service this process owns, for which sign-in.
  server_state,
  // startup_status::Startup's status lock: the start-up phase.
  startup_status,
  // startup_status::Startup's choice lock: the workspace choice waiting for an answer.
  startup_choice,
  // server::Lifecycle: a spawned child's "exited" flag, held around a look at the child.
  child_lifecycle,
  // computer::action_lock(): the one window capture under way (history's capture step too); only
  // ever tried, never waited for.
  computer_action,
  // The lock of computer::policy::update_preferences: one access-preferences change at a time,
  // its whole read, validate, save and apply.
  computer_preferences,
  // computer::control::lock_state(): the computer-control state. Never held together with
  // server_state, nor across a wait.
  computer_control,
  // computer::capture::live_scope_owner(): the owner of live window sharing.
  computer_live_scope,
};

inline constexpr std::size_t lock_rank_count = static_cast<std::size_t>(LockRank::computer_live_scope) + 1;

constexpr std::string_view to_string(LockRank rank) {
  switch (rank) {
    case LockRank::shutdown_state:
      return "shutdown_state";
    case LockRank::service_recovery:
      return "service_recovery";
    case LockRank::account_transition:
      return "account_transition";
    case LockRank::model_connection_recovery:
      return "model_connection_recovery";
    case LockRank::account_client:
      return "account_client";
    case LockRank::account_state:
      return "account_state";
    case LockRank::server_state:
      return "server_state";
    case LockRank::startup_status:
      return "startup_status";
    case LockRank::startup_choice:
      return "startup_choice";
    case LockRank::child_lifecycle:
      return "child_lifecycle";
    case LockRank::computer_action:
      return "computer_action";
    case LockRank::computer_preferences:
      return "computer_preferences";
    case LockRank::computer_control:
      return "computer_control";
    case LockRank::computer_live_scope:
      return "computer_live_scope";
  }
  return "unknown";
}

namespace detail {

// The ranks the calling thread holds, in the order taken. Each one is after the one before it, so
// the last is the highest and no rank appears twice: the array never needs more than one slot a rank.
struct HeldRanks {
  std::array<LockRank, lock_rank_count> ranks{};
  std::size_t count = 0;
};

inline HeldRanks& held_ranks() noexcept {
  thread_local HeldRanks held;
  return held;
}

// Panics when the calling thread may not take a lock of `rank` now.
inline void check_lock_rank(LockRank rank) {
  const HeldRanks& held = held_ranks();
  if (held.count == 0 || held.ranks[held.count - 1] < rank)
    return;
  const LockRank top = held.ranks[held.count - 1];
  std::string message = "lock order violated: taking ";
  message += to_string(rank);
  message += " while holding ";
  message += to_string(top);
  message += top == rank ? ", a lock of the same rank" : ", which is ranked after it";
  panic(std::move(message));
}

// After a successful check and acquisition.
inline void push_lock_rank(LockRank rank) noexcept {
  HeldRanks& held = held_ranks();
  if (held.count < held.ranks.size())
    held.ranks[held.count++] = rank;
}

// Guards may go in any order: the rank is taken out wherever it stands. A guard released on another
// thread than the one that took it finds nothing here and changes nothing.
inline void pop_lock_rank(LockRank rank) noexcept {
  HeldRanks& held = held_ranks();
  for (std::size_t i = held.count; i-- > 0;) {
    if (held.ranks[i] != rank)
      continue;
    for (std::size_t j = i + 1; j < held.count; ++j)
      held.ranks[j - 1] = held.ranks[j];
    --held.count;
    return;
  }
}

// The rank a lock carries; empty (and free of any check) in release builds.
#ifndef NDEBUG
class RankSlot {
 public:
  constexpr RankSlot() = default;
  constexpr explicit RankSlot(LockRank rank) : rank_(rank), ranked_(true) {}
  void check() const {
    if (ranked_)
      check_lock_rank(rank_);
  }
  void taken() const noexcept {
    if (ranked_)
      push_lock_rank(rank_);
  }
  void released() const noexcept {
    if (ranked_)
      pop_lock_rank(rank_);
  }

 private:
  LockRank rank_{};
  bool ranked_ = false;
};
#else
class RankSlot {
 public:
  constexpr RankSlot() = default;
  constexpr explicit RankSlot(LockRank) {}
  void check() const {}
  void taken() const noexcept {}
  void released() const noexcept {}
};
static_assert(std::is_empty_v<RankSlot>, "release builds keep no rank in a lock");
#endif

}  // namespace detail

}  // namespace base
