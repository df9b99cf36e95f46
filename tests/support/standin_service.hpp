#pragma once
// The stand-in local service started directly, with a known password and native task secret, and a
// scenario file that can be changed between requests.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "os/process.hpp"

namespace standin {

namespace fs = std::filesystem;
namespace json = boost::json;

// The records the stand-in appended to its record file (one JSON object per line) whose kind is
// `kind`, in order. The stand-in may be writing a line as it is read: a last line without its newline
// is left for the next read.
inline std::vector<json::object> recorded(const fs::path& file, std::string_view kind) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<json::object> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    auto v = json::parse(std::string_view(text).substr(at, end - at)).as_object();
    if (v.at("kind").as_string() == kind)
      out.push_back(std::move(v));
  }
  return out;
}

inline const std::string kPassword = "6c1f2e0a-3b4d-4c5e-8f70-1a2b3c4d5e6f";
inline const std::string kTaskSecret(72, 's');

class StandIn {
 public:
  explicit StandIn(const std::string& scenario = "{}") {
    std::string pattern = (fs::temp_directory_path() / "gated-standin-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    set_scenario(scenario);
    os::Environment env;
    env.set("PATH", "/usr/bin:/bin");
    env.set("LYCEO_STANDIN_RECORD", (dir_ / "record.jsonl").string());
    env.set("LYCEO_STANDIN_SCENARIO", (dir_ / "scenario.json").string());
    env.set("ZUDUVODAZAD_SERVER_USERNAME", "zuduvodazad");
    env.set("ZUDUVODAZAD_SERVER_PASSWORD", kPassword);
    env.set("BREVARO_NATIVE_TASK_SECRET", kTaskSecret);
    auto child = os::spawn(
        {.program = LYCEO_STANDIN_SERVICE_PATH,
         .args = {"--print-logs", "--log-level", "WARN", "serve", "--hostname", "127.0.0.1", "--port", "0"},
         .environment = env});
    if (!child)
      throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    out_.emplace(child_->take_stdout(), [this](os::OutputLine l) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(l.text));
      changed_.notify_all();
      return true;
    });
    err_.emplace(child_->take_stderr(), [](os::OutputLine) { return true; });
    std::unique_lock lock(mutex_);
    // Generous, for a busy machine: the wait ends as soon as the service is ready.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_)
        if (l.starts_with("brevaro:server-ready:")) {
          port_ = static_cast<std::uint16_t>(
              json::parse(l.substr(std::string_view("brevaro:server-ready:").size())).at("port").as_int64());
          return true;
        }
      return false;
    });
    if (port_ == 0)
      throw std::runtime_error("the stand-in published no port");
  }
  ~StandIn() {
    out_.reset();
    err_.reset();
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  void set_scenario(const std::string& text) {
    std::ofstream(dir_ / "scenario.next") << text;
    fs::rename(dir_ / "scenario.next", dir_ / "scenario.json");
  }

  // The requests the service received, in order.
  std::vector<json::object> requests() const { return recorded(dir_ / "record.jsonl", "request"); }

 private:
  fs::path dir_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::uint16_t port_ = 0;
  std::optional<os::Child> child_;
  std::optional<os::LineReader> out_, err_;
};

}  // namespace standin
