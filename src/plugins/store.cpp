#include "plugins/store.hpp"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "base/files.hpp"
#include "framework/paths.hpp"
#include "logging/logging.hpp"
#include "plugins/common.hpp"

namespace plugins::store {

namespace fs = std::filesystem;
namespace json = boost::json;
using framework::Invoke;

// A store file larger than this is refused rather than read into memory.
constexpr std::size_t kMaxStoreFile = 64 * 1024 * 1024;

Store::Store(fs::path file, Protection protection, bool auto_save)
    : file_(std::move(file)), auto_save_(auto_save), protection_(protection) {}

std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (const Json* v = entries_.if_contains(key))
    return *v;
  return std::nullopt;
}
void Store::set(std::string key, Json value) {
  {
    std::lock_guard lock(mutex_);
    entries_[key] = std::move(value);
    dirty_ = true;
    ++generation_;
  }
  changed();
}
bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}
bool Store::erase(std::string_view key) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = entries_.erase(key) > 0;
    if (removed) {
      dirty_ = true;
      ++generation_;
    }
  }
  if (removed)
    changed();
  return removed;
}
void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    dirty_ = true;
    ++generation_;
  }
  changed();
}
std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& kv : entries_)
    out.emplace_back(kv.key());
  return out;
}
std::vector<Json> Store::values() const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (auto& kv : entries_)
    out.push_back(kv.value());
  return out;
}
std::vector<std::pair<std::string, Json>> Store::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, Json>> out;
  for (auto& kv : entries_)
    out.emplace_back(std::string(kv.key()), kv.value());
  return out;
}
std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}
bool Store::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}
void Store::protect(Protection protection) {
  if (protection == Protection::none)
    return;
  std::lock_guard lock(mutex_);
  protection_ = protection;
}
Protection Store::protection() const {
  std::lock_guard lock(mutex_);
  return protection_;
}

void Store::changed() {
  if (!auto_save_)
    return;
  std::function<void()> fn;
  {
    std::lock_guard lock(hook_mutex_);
    fn = on_change_;
  }
  if (fn)
    fn();
}

std::expected<void, std::string> Store::save() {
  std::lock_guard saving(save_mutex_);
  std::string text;
  std::uint64_t generation;
  base::WriteOptions options;
  {
    std::lock_guard lock(mutex_);
    text = json::serialize(entries_);
    generation = generation_;
    options.owner_only = protection_ == Protection::owner_only;
  }
  // Store files are ours: written 0600 in 0700 folders whatever the umask.
  if (auto made = base::create_private_dir(file_.parent_path(), false); !made) {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    return std::unexpected(
        fmt::format("failed to save store {}: {}", file_.filename().string(), made.error().message));
  }
  if (auto r = base::atomic_replace(file_, text, options); !r) {
    std::lock_guard lock(mutex_);
    dirty_ = true;
    return std::unexpected(
        fmt::format("failed to save store {}: {}", file_.filename().string(), r.error().message));
  }
  std::lock_guard lock(mutex_);
  if (generation_ == generation)
    dirty_ = false;
  return {};
}

std::expected<void, std::string> Store::reload() {
  // Whatever its protection, a store file that another user owns or may write is not read: its
  // content may not be the application's own.
  auto text = protection() == Protection::owner_only ? base::read_private_file(file_, kMaxStoreFile)
                                                     : base::read_file_bounded(file_, kMaxStoreFile);
  if (text && protection() != Protection::owner_only) {
    if (auto trusted = base::check_private_owner(file_, /*follow=*/true);
        !trusted && trusted.error().kind != base::FileErrorKind::not_found)
      text = std::unexpected(std::move(trusted.error()));
  }
  if (!text) {
    if (text.error().kind == base::FileErrorKind::untrusted ||
        text.error().kind == base::FileErrorKind::symlink)
      LOG_WARN_WITH("plugins::store", logging::fields("reason", text.error().message),
                    "A store file is not trusted and is not read");
    if (text.error().kind == base::FileErrorKind::not_found) {
      std::lock_guard lock(mutex_);
      entries_.clear();
      dirty_ = false;
      ++generation_;
      return {};
    }
    return std::unexpected(
        fmt::format("failed to load store {}: {}", file_.filename().string(), text.error().message));
  }
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  // A damaged file is left as it is (and the store unchanged), so nothing on disk is lost.
  if (ec || !v.is_object())
    return std::unexpected(
        fmt::format("failed to load store {}: the file is not a JSON object", file_.filename().string()));
  std::lock_guard lock(mutex_);
  entries_ = std::move(v.as_object());
  dirty_ = false;
  ++generation_;
  return {};
}

// ---------------------------------------------------------------------------------------------------

Stores::Stores(fs::path root, Options options)
    : hub_(std::make_shared<Hub>()), root_(std::move(root)), options_(std::move(options)) {
  hub_->owner = this;
  saver_ = std::thread([this] { saver_loop(); });
}

Stores::~Stores() {
  {
    std::lock_guard lock(hub_->m);
    hub_->owner = nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  saver_.join();
  flush();
}

std::expected<fs::path, std::string> Stores::full_path(std::string_view relative) const {
  auto joined = framework::confined_join(root_, relative);
  if (!joined)
    return std::unexpected(fmt::format(
        "store path `{}` is not allowed: it must stay inside the application data folder", relative));
  return joined;
}

std::expected<std::shared_ptr<Store>, std::string> Stores::open(std::string_view relative,
                                                                Protection protection, bool auto_save) {
  auto path = full_path(relative);
  if (!path)
    return std::unexpected(path.error());
  {
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(*path); it != stores_.end()) {
      it->second->protect(protection);
      return it->second;
    }
  }
  auto store = std::make_shared<Store>(*path, protection, auto_save);
  if (auto r = store->reload(); !r)
    return std::unexpected(r.error());
  std::weak_ptr<Store> weak = store;
  store->set_on_change([hub = hub_, weak] {
    std::lock_guard lock(hub->m);
    if (auto s = weak.lock(); s && hub->owner)
      hub->owner->schedule(s);
  });
  std::lock_guard lock(mutex_);
  // Two first openers may race; the first one registered is the shared one.
  auto [it, inserted] = stores_.emplace(*path, store);
  if (!inserted)
    it->second->protect(protection);
  return it->second;
}

std::shared_ptr<Store> Stores::find(std::string_view relative) const {
  auto path = full_path(relative);
  if (!path)
    return nullptr;
  std::lock_guard lock(mutex_);
  auto it = stores_.find(*path);
  return it == stores_.end() ? nullptr : it->second;
}

void Stores::flush() {
  std::vector<std::shared_ptr<Store>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [p, s] : stores_)
      all.push_back(s);
    due_.clear();
  }
  for (auto& s : all)
    if (s->dirty())
      (void)s->save();
}

std::uint64_t Stores::add_resource(std::shared_ptr<Store> store) {
  std::lock_guard lock(mutex_);
  std::uint64_t rid = ++next_rid_;
  resources_.emplace(rid, store);
  return rid;
}

std::shared_ptr<Store> Stores::resource(std::uint64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  return it == resources_.end() ? nullptr : it->second.lock();
}

void Stores::schedule(const std::shared_ptr<Store>& store) {
  {
    std::lock_guard lock(mutex_);
    // The first change starts the wait; later ones within it are written with it.
    due_.try_emplace(store->path(), std::chrono::steady_clock::now() + options_.auto_save_delay);
  }
  cv_.notify_all();
}

void Stores::saver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_)
      return;
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    for (auto it = due_.begin(); it != due_.end(); ++it)
      if (it->second < next->second)
        next = it;
    // A copy: the wait releases the lock, and a flush meanwhile may clear the entry it came from.
    const auto deadline = next->second;
    if (cv_.wait_until(lock, deadline) == std::cv_status::no_timeout && !stopping_)
      continue;
    if (stopping_)
      return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Store>> ready;
    for (auto it = due_.begin(); it != due_.end();) {
      if (it->second <= now) {
        if (auto s = stores_.find(it->first); s != stores_.end())
          ready.push_back(s->second);
        it = due_.erase(it);
      } else {
        ++it;
      }
    }
    lock.unlock();
    for (auto& s : ready)
      (void)s->save();
    lock.lock();
  }
}

std::expected<std::shared_ptr<Store>, std::string> get_store(const framework::AppHandle& app,
                                                             std::string_view relative,
                                                             Protection protection) {
  const auto stores = app.try_state<Stores>();
  if (!stores)
    return std::unexpected("the store facility is not registered");
  return stores->open(relative, protection);
}

// ---------------------------------------------------------------------------------------------------
// The facility

std::expected<void, std::string> Plugin::initialize(framework::AppHandle& app, const Json&) {
  auto root = app.path().app_data_dir();
  if (!root)
    return std::unexpected(root.error());
  app.manage_with<Stores>(*root, options_);
  return {};
}

void Plugin::on_event(framework::AppHandle& app, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::exit)
    return;
  if (const auto stores = app.try_state<Stores>())
    stores->flush();
}

namespace {

std::optional<std::uint64_t> rid_arg(const Invoke& invoke) {
  const Json* v = detail::arg(invoke, "rid");
  if (v && v->is_uint64())
    return v->as_uint64();
  if (v && v->is_int64() && v->as_int64() >= 0)
    return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

// Whether a page may name the store file `relative`: a plain file name in the data folder itself,
// since the folders below it hold the students' key files and the local service's configuration,
// and none of the files the shell keeps private.
std::expected<void, std::string> page_path_allowed(const Stores& stores, std::string_view relative) {
  auto full = framework::confined_join(stores.root(), relative);
  if (!full)
    return std::unexpected(fmt::format(
        "store path `{}` is not allowed: it must stay inside the application data folder", relative));
  if (relative.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(fmt::format(
        "store path `{}` is not allowed: a page may name only a store file, without a folder", relative));
  if (stores.options().hidden_from_pages.contains(full->lexically_relative(stores.root()).string()))
    return std::unexpected(
        fmt::format("store path `{}` is not allowed: it is private to the application", relative));
  return {};
}

}  // namespace

bool Plugin::on_invoke(Invoke& invoke) {
  const std::string& cmd = invoke.command();
  auto& resolver = invoke.resolver();
  const auto stores = invoke.app().try_state<Stores>();
  if (!stores) {
    resolver.reject("the store facility is not registered");
    return true;
  }
  if (cmd == "load" || cmd == "get_store") {
    auto path = detail::string_arg(invoke, "path");
    if (!path) {
      resolver.reject(detail::missing(invoke, "path", "a string"));
      return true;
    }
    if (auto allowed = page_path_allowed(*stores, *path); !allowed) {
      resolver.reject(allowed.error());
      return true;
    }
    std::shared_ptr<Store> store;
    if (cmd == "get_store") {
      store = stores->find(*path);
      if (!store) {
        // Only stores already open are answered.
        resolver.resolve(nullptr);
        return true;
      }
    } else {
      bool auto_save = true;
      if (const Json* opts = detail::arg(invoke, "options"); opts && opts->is_object())
        if (const Json* a = opts->as_object().if_contains("autoSave"); a && a->is_bool())
          auto_save = a->as_bool();
      // The private stores are hidden from pages, so a page opens unprotected ones (and a store native
      // code opened owner-only keeps its protection).
      auto opened = stores->open(*path, Protection::none, auto_save);
      if (!opened) {
        resolver.reject(opened.error());
        return true;
      }
      store = *opened;
    }
    resolver.resolve(stores->add_resource(store));
    return true;
  }

  static const std::set<std::string, std::less<>> kGranted = {"clear",  "delete", "get", "keys",
                                                              "length", "save",   "set"};
  static const std::set<std::string, std::less<>> kKnown = {"has", "reset", "values", "entries", "reload"};
  if (!kGranted.contains(cmd)) {
    if (!kKnown.contains(cmd))
      return false;
    resolver.reject(detail::not_supported("store", cmd));
    return true;
  }
  auto rid = rid_arg(invoke);
  auto store = rid ? stores->resource(*rid) : nullptr;
  if (!store) {
    resolver.reject(rid ? fmt::format("resource id {} is invalid", *rid)
                        : detail::missing(invoke, "rid", "a resource id"));
    return true;
  }
  auto key = detail::string_arg(invoke, "key");
  auto need_key = [&] {
    if (!key)
      resolver.reject(detail::missing(invoke, "key", "a string"));
    return key.has_value();
  };
  if (cmd == "get") {
    if (!need_key())
      return true;
    auto v = store->get(*key);
    resolver.resolve(json::array{v ? *v : Json(nullptr), v.has_value()});
  } else if (cmd == "set") {
    if (!need_key())
      return true;
    const Json* value = detail::arg(invoke, "value");
    store->set(*key, value ? *value : Json(nullptr));
    resolver.resolve(nullptr);
  } else if (cmd == "delete") {
    if (!need_key())
      return true;
    resolver.resolve(store->erase(*key));
  } else if (cmd == "clear") {
    store->clear();
    resolver.resolve(nullptr);
  } else if (cmd == "keys") {
    json::array out;
    for (auto& k : store->keys())
      out.emplace_back(k);
    resolver.resolve(std::move(out));
  } else if (cmd == "length") {
    resolver.resolve(store->length());
  } else if (cmd == "save") {
    auto r = store->save();
    if (r)
      resolver.resolve(nullptr);
    else
      resolver.reject(r.error());
  }
  return true;
}

}  // namespace plugins::store
