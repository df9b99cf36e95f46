#pragma once
// Notifications: permission is always granted and each notification is recorded (there is no desktop
// notification service to show it on).

#include <mutex>
#include <vector>

#include "framework/app.hpp"

namespace plugins::notification {

struct Notification {
  std::string title;
  std::string body;
  framework::Json options;  // everything the page sent
};

class Notifications {
 public:
  void record(Notification n);
  std::vector<Notification> recorded() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> items_;
};

class Plugin : public framework::Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app,
                                              const framework::Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;
};

}  // namespace plugins::notification
