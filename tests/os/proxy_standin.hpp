#pragma once
// A stand-in for the platform HTTP stack's proxy calls: it answers the settings query with what a
// test sets, and completes lookups later on a thread of its own, through the status callback and
// the context value it was given, the way the real stack does. It records what it was asked.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/system_proxy_platform.hpp"

namespace proxytest {

using namespace windows_proxy;

class StandinStack final : public ProxyPlatform {
 public:
  // --- What it answers (set before use) ---
  std::expected<RawIeProxyConfig, ErrorCode> settings = std::unexpected(kErrorFileNotFound);
  bool open_ok = true;
  bool timeouts_ok = true;
  bool callback_ok = true;
  ErrorCode create_code = kErrorSuccess;
  bool context_ok = true;
  ErrorCode request_code = kErrorIoPending;

  enum class Completion { result, request_error, never };
  Completion completion = Completion::result;
  std::chrono::milliseconds completion_delay{0};
  // A second notification right after the first (only the first may count).
  bool duplicate_completion = false;
  // For Completion::result: the code of the result query and the entries.
  ErrorCode result_code = kErrorSuccess;
  ProxyResult result;
  // For Completion::request_error: the status information (its bytes; empty: none).
  std::vector<unsigned char> error_info;
  // The resolver's closing notification comes this long after the close.
  std::chrono::milliseconds closing_delay{0};

  static std::vector<unsigned char> async_error(ErrorCode code) {
    AsyncResult r{.result = 4, .error = code};
    std::vector<unsigned char> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
  }
  static ProxyResultEntry entry(int scheme, std::u16string_view host, std::uint16_t port) {
    return {.proxy = true, .bypass = false, .scheme = scheme, .host = WideBuffer::of(host), .port = port};
  }
  static ProxyResultEntry direct_entry() { return {.proxy = false}; }

  // --- What it saw ---
  struct Seen {
    std::vector<std::string> calls;
    std::u16string agent;
    int access_type = 0;
    std::uint32_t open_flags = 0;
    std::vector<int> timeouts;
    std::uint32_t notifications = 0;
    std::u16string url;
    AutoProxyOptions options;
    std::optional<std::u16string> script_url;
    int results_freed = 0;
    int closings_delivered = 0;
    int late_notifications = 0;  // delivered after the resolver closed
  };
  Seen seen() {
    std::lock_guard l(m_);
    return seen_;
  }

  ~StandinStack() override {
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return queue_.empty(); });
      stop_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable())
      worker_.join();
  }

  // Waits (bounded) until `n` closing notifications were delivered.
  bool wait_closings(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return seen_.closings_delivered >= n; });
  }

  std::expected<RawIeProxyConfig, ErrorCode> get_ie_proxy_config_for_current_user() override {
    record("settings");
    return settings;
  }
  Handle open(std::u16string_view agent, int access_type, std::uint32_t flags) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("open");
    seen_.agent = agent;
    seen_.access_type = access_type;
    seen_.open_flags = flags;
    return open_ok ? kSession : 0;
  }
  bool set_timeouts(Handle, int a, int b, int c, int d) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("timeouts");
    seen_.timeouts = {a, b, c, d};
    return timeouts_ok;
  }
  bool set_status_callback(Handle, StatusCallback cb, std::uint32_t notifications) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("callback");
    seen_.notifications = notifications;
    callback_ = cb;
    return callback_ok;
  }
  ErrorCode create_proxy_resolver(Handle, Handle& resolver) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("resolver");
    resolver = create_code == kErrorSuccess ? next_resolver_++ : 0;
    return create_code;
  }
  bool set_context_value(Handle resolver, std::uintptr_t context) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("context");
    if (context_ok)
      contexts_[resolver] = context;
    return context_ok;
  }
  ErrorCode get_proxy_for_url_ex(Handle resolver, const char16_t* url, const AutoProxyOptions& options,
                                 std::uintptr_t) override {
    std::lock_guard l(m_);
    seen_.calls.push_back("lookup");
    seen_.url = url;
    seen_.options = options;
    if (options.auto_config_url)
      seen_.script_url = std::u16string(options.auto_config_url);
    if (request_code != kErrorIoPending || completion == Completion::never)
      return request_code;
    schedule_locked(completion_delay, [this, resolver] { notify_completion(resolver); });
    if (duplicate_completion)
      schedule_locked(completion_delay, [this, resolver] { notify_completion(resolver); });
    return kErrorIoPending;
  }
  ErrorCode get_proxy_result(Handle, ProxyResult& out) override {
    record("result");
    if (result_code != kErrorSuccess)
      return result_code;
    out = result;
    return kErrorSuccess;
  }
  void free_proxy_result(ProxyResult& r) override {
    std::lock_guard l(m_);
    seen_.results_freed++;
    r.entries.clear();
  }
  bool close_handle(Handle handle) override {
    std::lock_guard l(m_);
    seen_.calls.push_back(handle == kSession ? "close session" : "close resolver");
    if (handle != kSession) {
      closed_.insert(handle);
      // Notifications already queued are delivered first; the closing one comes last.
      schedule_locked(closing_delay, [this, handle] {
        callback_(handle, context_of(handle), kStatusHandleClosing, nullptr, 0);
        std::lock_guard l2(m_);
        seen_.closings_delivered++;
        cv_.notify_all();
      });
    }
    return true;
  }

 private:
  static constexpr Handle kSession = 0x51;
  Handle next_resolver_ = 0x100;

  void record(std::string call) {
    std::lock_guard l(m_);
    seen_.calls.push_back(std::move(call));
  }

  std::uintptr_t context_of(Handle resolver) {
    std::lock_guard l(m_);
    auto it = contexts_.find(resolver);
    return it == contexts_.end() ? 0 : it->second;
  }
  void notify_completion(Handle resolver) {
    {
      std::lock_guard l(m_);
      if (closed_.contains(resolver))
        seen_.late_notifications++;
    }
    const std::uintptr_t context = context_of(resolver);
    if (completion == Completion::result)
      callback_(resolver, context, kStatusGetProxyForUrlComplete, nullptr, 0);
    else
      callback_(resolver, context, kStatusRequestError, error_info.empty() ? nullptr : error_info.data(),
                static_cast<std::uint32_t>(error_info.size()));
  }

  // Runs jobs in order of their time, on the stack's own thread.
  void schedule_locked(std::chrono::milliseconds delay, std::function<void()> job) {
    const auto at = std::max(std::chrono::steady_clock::now() + delay, last_at_);
    last_at_ = at;
    queue_.push_back({at, std::move(job)});
    if (!worker_.joinable())
      worker_ = std::thread([this] { run(); });
    cv_.notify_all();
  }
  void run() {
    std::unique_lock l(m_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty())
        return;
      auto at = queue_.front().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      auto job = std::move(queue_.front().job);
      l.unlock();
      job();
      l.lock();
      queue_.pop_front();
      cv_.notify_all();
    }
  }

  struct Job {
    std::chrono::steady_clock::time_point at;
    std::function<void()> job;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::chrono::steady_clock::time_point last_at_{};
  std::thread worker_;
  bool stop_ = false;
  std::set<Handle> closed_;
  std::map<Handle, std::uintptr_t> contexts_;
  StatusCallback callback_ = nullptr;
  Seen seen_;
};

}  // namespace proxytest
