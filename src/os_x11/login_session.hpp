#pragma once
// The login manager's record of the user's session (logind, over the system bus): whether the
// session is the one in front on its seat, and whether its screen locker says it is locked. Desktop
// lockers that keep the X screen saver off announce their lock there, and a session whose seat has
// switched to another user's is not the active one.

#include <chrono>
#include <optional>
#include <string>

namespace os::x11 {

struct LoginSession {
  bool active = true;
  bool locked = false;
};

// One private connection to the bus, made again after it broke. Not thread-safe: the desktop asks it
// under its own lock.
class LoginManager {
 public:
  // `address`: the bus to ask (empty: the system bus); `wait`: how long the login manager may take.
  LoginManager(std::string address, std::chrono::milliseconds wait);
  ~LoginManager();
  LoginManager(const LoginManager&) = delete;
  LoginManager& operator=(const LoginManager&) = delete;

  // The session as the login manager tells it now; none where there is no bus, no login manager, or
  // no session of ours (the answer is then left to the display alone).
  std::optional<LoginSession> session();

 private:
  bool connected();

  std::string address_;
  std::chrono::milliseconds wait_;
  void* bus_ = nullptr;  // the bus connection; its library stays out of this header
};

}  // namespace os::x11
