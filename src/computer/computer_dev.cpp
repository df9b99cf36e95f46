// The development switches of computer use.

#include "computer/computer_dev.hpp"

#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "base/files.hpp"

#ifndef LYCEO_DEVELOPMENT_BUILD
#define LYCEO_DEVELOPMENT_BUILD 0
#endif

namespace computer {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace desk = os::desktop;

std::int64_t int_member(const json::object& o, std::string_view key, std::int64_t fallback) {
  const auto* v = o.if_contains(key);
  return v && v->is_int64()    ? v->as_int64()
         : v && v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64())
                               : fallback;
}

bool bool_member(const json::object& o, std::string_view key, bool fallback) {
  const auto* v = o.if_contains(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

// A described desktop, filled from the file's object.
std::shared_ptr<desk::MemoryDesktop> desktop_from(const json::object& d) {
  auto memory = std::make_shared<desk::MemoryDesktop>();
  const auto* session = d.if_contains("session");
  if (session && session->is_string())
    memory->set_connect_state(session->as_string() == "active"     ? desk::ConnectState::active
                              : session->as_string() == "inactive" ? desk::ConnectState::inactive
                                                                   : desk::ConnectState::unknown);
  if (const auto* input = d.if_contains("inputDesktop")) {
    if (input->is_string())
      memory->set_input_desktop(std::string(input->as_string()));
    else
      memory->set_input_desktop(std::unexpected(desk::InputDesktopError::cannot_open));
  }
  memory->set_current_pid(static_cast<desk::ProcessId>(int_member(d, "currentPid", 1)));
  memory->set_activation_allowed(bool_member(d, "activationAllowed", true));
  if (const auto* processes = d.if_contains("processes"); processes && processes->is_array()) {
    for (const auto& p : processes->as_array()) {
      if (!p.is_object())
        continue;
      const auto& o = p.as_object();
      desk::ProcessInfo info;
      if (const auto* path = o.if_contains("imagePath"); path && path->is_string())
        info.image_path = std::string(path->as_string());
      info.created = static_cast<std::uint64_t>(int_member(o, "created", 1));
      memory->add_process(static_cast<desk::ProcessId>(int_member(o, "pid", 0)), std::move(info));
    }
  }
  if (const auto* windows = d.if_contains("windows"); windows && windows->is_array()) {
    for (const auto& w : windows->as_array()) {
      if (!w.is_object())
        continue;
      const auto& o = w.as_object();
      const auto handle = static_cast<desk::WindowHandle>(int_member(o, "handle", 0));
      desk::WindowInfo info;
      info.visible = bool_member(o, "visible", true);
      info.minimized = bool_member(o, "minimized", false);
      info.root = handle;
      info.owner = static_cast<desk::WindowHandle>(int_member(o, "owner", 0));
      info.no_activate = bool_member(o, "noActivate", false);
      info.tool_window = bool_member(o, "toolWindow", false);
      info.title_length = static_cast<std::size_t>(int_member(o, "titleLength", 6));
      if (const auto* name = o.if_contains("className"); name && name->is_string())
        info.class_name = std::string(name->as_string());
      info.cloaked = bool_member(o, "cloaked", false);
      if (const auto* rect = o.if_contains("rect");
          rect && rect->is_array() && rect->as_array().size() == 4) {
        const auto& r = rect->as_array();
        auto at = [&](std::size_t i) {
          return r[i].is_int64() ? static_cast<std::int32_t>(r[i].as_int64()) : 0;
        };
        info.rect = desk::Rect{at(0), at(1), at(2), at(3)};
      }
      info.pid = static_cast<desk::ProcessId>(int_member(o, "pid", 0));
      info.display_affinity = 0;
      memory->add_window(handle, info);
    }
  }
  memory->set_foreground_window(static_cast<desk::WindowHandle>(int_member(d, "foreground", 0)));
  return memory;
}

class DescribedDesktop final : public desk::DesktopBackend {
 public:
  explicit DescribedDesktop(fs::path file) : file_(std::move(file)) {}

  desk::ConnectState connect_state() override { return current()->connect_state(); }
  std::expected<std::string, desk::InputDesktopError> input_desktop() override {
    return current()->input_desktop();
  }
  std::vector<desk::WindowHandle> top_level_windows() override { return current()->top_level_windows(); }
  std::optional<desk::WindowInfo> window(desk::WindowHandle handle) override {
    return current()->window(handle);
  }
  desk::WindowHandle foreground_window() override { return current()->foreground_window(); }
  bool set_foreground(desk::WindowHandle handle) override { return current()->set_foreground(handle); }
  desk::ProcessId current_pid() override { return current()->current_pid(); }
  std::expected<desk::ProcessInfo, desk::ProcessError> process(desk::ProcessId pid) override {
    return current()->process(pid);
  }
  std::optional<std::string> canonical_path(const std::string& image_path) override {
    return current()->canonical_path(image_path);
  }

 private:
  // The desktop as the file describes it now; the previous one while the file is unchanged, so an
  // activation sticks until the file changes.
  std::shared_ptr<desk::MemoryDesktop> current() {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    const auto stamp = ec ? fs::file_time_type{} : fs::last_write_time(file_, ec);
    std::lock_guard lock(mutex_);
    if (desktop_ && !ec && size == size_ && stamp == stamp_)
      return desktop_;
    size_ = ec ? 0 : size;
    stamp_ = stamp;
    json::object description;
    if (!ec) {
      // Read through a close-on-exec descriptor (a stream's is not), as every file of ours.
      const std::string text = base::read_file_bounded(file_, 64u << 20).value_or("");
      boost::system::error_code parse_error;
      auto parsed = json::parse(text, parse_error);
      if (!parse_error && parsed.is_object())
        description = parsed.as_object();
      else
        description = json::object{{"session", "unknown"}};
    } else {
      description = json::object{{"session", "unknown"}};
    }
    desktop_ = desktop_from(description);
    return desktop_;
  }

  fs::path file_;
  std::mutex mutex_;
  std::shared_ptr<desk::MemoryDesktop> desktop_;
  std::uintmax_t size_ = 0;
  fs::file_time_type stamp_{};
};

}  // namespace

std::shared_ptr<desk::DesktopBackend> described_desktop(fs::path file) {
  return std::make_shared<DescribedDesktop>(std::move(file));
}

std::shared_ptr<desk::DesktopBackend> development_desktop(const framework::EnvLookup& env) {
  if (!LYCEO_DEVELOPMENT_BUILD || !env)
    return nullptr;
  const std::optional<std::string> file = env(development_desktop_variable);
  if (!file || file->empty())
    return nullptr;
  return described_desktop(*file);
}

}  // namespace computer
