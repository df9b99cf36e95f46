#pragma once
// The key-value store facility: named JSON store files shared between native code and the pages.
//
// One instance per file, whoever opens it first; native code and IPC calls see the same entries. A
// store path is relative to the application's data folder and may not leave it ("..", absolute
// paths). Pages name only plain store file names: the folders below the data folder hold the
// students' key files and the local service's configuration, which no page may read or rewrite.
// Changes are written back a short while after they were made (and at exit), by atomic replace, so
// a crash never leaves half a file; a replaced file keeps its permission bits.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/app.hpp"

namespace plugins::store {

using framework::Json;

// How a store file is kept on disk.
enum class Protection {
  none,
  // Files holding credentials: written owner-only (0600) and never through a symbolic link, and read
  // only from a regular file that is no link.
  owner_only,
};

class Store {
 public:
  Store(std::filesystem::path file, Protection protection, bool auto_save);

  const std::filesystem::path& path() const { return file_; }

  std::optional<Json> get(std::string_view key) const;
  void set(std::string key, Json value);
  bool has(std::string_view key) const;
  bool erase(std::string_view key);  // true when the key was there
  void clear();
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  std::size_t length() const;

  // Writes the entries to the file now (creating its folder). Saves of one store run one at a time,
  // and the store is marked clean only when no change came in while the file was written.
  std::expected<void, std::string> save();
  // Replaces the entries with the file's; a missing file leaves the store empty.
  std::expected<void, std::string> reload();
  bool dirty() const;

  Protection protection() const;

  // Called after each change when auto-save is on.
  void set_on_change(std::function<void()> fn) {
    std::lock_guard lock(hook_mutex_);
    on_change_ = std::move(fn);
  }

 private:
  friend class Stores;
  // A store opened again with owner-only protection keeps it from then on.
  void protect(Protection protection);
  void changed();
  std::filesystem::path file_;
  std::mutex hook_mutex_;
  bool auto_save_;
  // Held from the snapshot of the entries to the rename, so an older snapshot never lands over a
  // newer one; taken before `mutex_`, never while it is held.
  std::mutex save_mutex_;
  mutable std::mutex mutex_;  // the entries; a leaf lock (file writes copy the entries out first)
  boost::json::object entries_;
  bool dirty_ = false;
  std::uint64_t generation_ = 0;  // counts changes, so a save knows whether it wrote the latest
  Protection protection_;
  std::function<void()> on_change_;
};

struct Options {
  // How long a change waits before it is written (changes within it are written together).
  std::chrono::milliseconds auto_save_delay{100};
  // Store files the pages may not open (those holding secrets native code keeps). Pages may name
  // only plain file names in the data folder, never a path with a folder part.
  std::set<std::string> hidden_from_pages;
};

// The managed state: every open store, by its full path, and the pages' resource ids.
class Stores {
 public:
  Stores(std::filesystem::path root, Options options);
  ~Stores();

  // The shared instance for `relative` (opened and loaded on first use, with `protection` from the
  // first read on; an instance already open as unprotected is made owner-only when asked).
  std::expected<std::shared_ptr<Store>, std::string> open(std::string_view relative, Protection protection,
                                                          bool auto_save = true);
  std::shared_ptr<Store> find(std::string_view relative) const;
  // Writes every store with unsaved changes.
  void flush();

  const std::filesystem::path& root() const { return root_; }
  const Options& options() const { return options_; }

  std::uint64_t add_resource(std::shared_ptr<Store> store);
  std::shared_ptr<Store> resource(std::uint64_t rid) const;

 private:
  void schedule(const std::shared_ptr<Store>& store);
  void saver_loop();
  std::expected<std::filesystem::path, std::string> full_path(std::string_view relative) const;

  // What the stores' change callbacks reach; cut at destruction, since a store may outlive us.
  struct Hub {
    std::mutex m;
    Stores* owner;
  };
  std::shared_ptr<Hub> hub_;
  std::filesystem::path root_;
  Options options_;
  mutable std::mutex mutex_;  // the maps below; never held while a store's own lock is taken
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
  std::map<std::uint64_t, std::weak_ptr<Store>> resources_;
  std::uint64_t next_rid_ = 0;
  std::map<std::filesystem::path, std::chrono::steady_clock::time_point> due_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread saver_;
};

// The shared store for `relative` under the application's data folder (the facility must be
// registered).
std::expected<std::shared_ptr<Store>, std::string> get_store(const framework::AppHandle& app,
                                                             std::string_view relative,
                                                             Protection protection);

class Plugin : public framework::Plugin {
 public:
  explicit Plugin(Options options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "store"; }
  std::expected<void, std::string> initialize(framework::AppHandle& app, const Json& settings) override;
  bool on_invoke(framework::Invoke& invoke) override;
  void on_event(framework::AppHandle& app, framework::RunEvent& event) override;

 private:
  Options options_;
};

}  // namespace plugins::store
