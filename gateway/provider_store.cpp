#include "gateway/provider_store.hpp"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <functional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/files.hpp"
#include "base/mutex.hpp"
#include "base/text.hpp"
#include "wire/json.hpp"

#ifndef LYCEO_PUBLIC_SITE_HOST
#define LYCEO_PUBLIC_SITE_HOST "kelmora.ai"
#endif

namespace lyceo_gateway::providers {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxCustomIds = 8;
// Far above anything the store or the local service writes; a bigger file is not ours to read.
constexpr std::size_t kMaxStoreFileBytes = 16 * 1024 * 1024;
// How often a write of auth.json starts over when the local service replaced the file meanwhile.
constexpr int kAuthWriteAttempts = 8;

constexpr std::string_view kConfigSchemaUrl = "https://" LYCEO_PUBLIC_SITE_HOST "/config.json";

using account::kInternal;
using account::kInvalidInput;

// The shell's own store operations run one at a time: two saves must not both take custom-3, and a
// removal must not interleave with a save of the same id. A leaf lock, held across file I/O only.
base::Mutex<>& store_lock() {
  static base::Mutex<> lock;
  return lock;
}

std::atomic<detail::AuthWriteProbe> g_auth_write_probe{nullptr};

// --- Files --------------------------------------------------------------------------------------

// The bytes of a private file, or none when it does not exist. Symbolic links are refused.
std::expected<std::optional<std::string>, std::uint8_t> read_store_file(const fs::path& path) {
  auto bytes = base::read_private_file(path, kMaxStoreFileBytes);
  if (bytes)
    return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().kind == base::FileErrorKind::not_found)
    return std::optional<std::string>();
  return std::unexpected(kInternal);
}

// The student root is owner-only; folders the store adds below it are made owner-only too, and none
// of them may be a symbolic link.
std::expected<void, std::uint8_t> make_parents(const fs::path& root, const fs::path& dir) {
  const fs::path relative = root.empty() ? fs::path() : dir.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    if (!base::create_private_dir(dir, false))
      return std::unexpected(kInternal);
    return {};
  }
  if (!base::create_private_dir(root, true))
    return std::unexpected(kInternal);
  fs::path at = root;
  for (const auto& part : relative) {
    if (part == ".")
      continue;
    at /= part;
    if (!base::create_private_dir(at, false))
      return std::unexpected(kInternal);
  }
  return {};
}

fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !base::utf8_valid(name))
    name = "lyceo";
  return target.parent_path() / ("." + name + ".tmp");
}

enum class WriteFailure {
  failed,
  changed,  // the check before the rename found the target changed
};

// Writes beside the target and renames over it; the target keeps its content on any failure.
std::expected<void, WriteFailure> write_file(const fs::path& root, const fs::path& target,
                                             std::string_view bytes,
                                             std::function<bool()> before_rename = {}) {
  const fs::path dir = target.parent_path();
  if (dir.empty() || !target.has_filename())
    return std::unexpected(WriteFailure::failed);
  if (!make_parents(root, dir))
    return std::unexpected(WriteFailure::failed);
  const fs::path temp = temp_path_for(target);
  // A temporary left by a write that never finished is ours and would block every later write. The
  // unlink removes a link itself, never what it points at; the new temporary is made exclusively.
  ::unlink(temp.c_str());
  auto written = base::atomic_replace(
      target, bytes,
      base::WriteOptions{.owner_only = true, .temp_path = temp, .before_rename = std::move(before_rename)});
  if (written)
    return {};
  return std::unexpected(written.error().kind == base::FileErrorKind::changed ? WriteFailure::changed
                                                                              : WriteFailure::failed);
}

std::expected<void, std::uint8_t> write_atomically(const fs::path& root, const fs::path& target,
                                                   std::string_view bytes) {
  if (!write_file(root, target, bytes))
    return std::unexpected(kInternal);
  return {};
}

// --- auth.json ----------------------------------------------------------------------------------

void wipe_strings(boost::json::value& v) noexcept {
  if (v.is_string()) {
    auto& s = v.get_string();
    base::wipe(s.data(), s.size());
  } else if (v.is_array()) {
    for (auto& e : v.get_array())
      wipe_strings(e);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object())
      wipe_strings(kv.value());
  }
}

// auth.json as read: its bytes (kept to notice a change before the rename) and its object. Both hold
// keys and are wiped when released.
struct AuthFile {
  std::optional<std::string> raw;
  boost::json::value value = boost::json::object();

  AuthFile() = default;
  AuthFile(const AuthFile&) = delete;
  AuthFile& operator=(const AuthFile&) = delete;
  ~AuthFile() {
    wipe_strings(value);
    if (raw)
      base::wipe(*raw);
  }
  boost::json::object& object() { return value.get_object(); }
};

std::expected<void, std::uint8_t> read_auth(const fs::path& path, AuthFile& out) {
  auto raw = read_store_file(path);
  if (!raw)
    return std::unexpected(raw.error());
  out.raw = std::move(*raw);
  if (!out.raw)
    return {};
  auto parsed = wire::parse(*out.raw);
  if (!parsed)
    return std::unexpected(kInternal);
  if (!parsed->is_object()) {
    wipe_strings(*parsed);
    return std::unexpected(kInternal);
  }
  out.value = std::move(*parsed);
  return {};
}

const boost::json::string* string_member(const boost::json::object& entry, std::string_view key) {
  const auto* v = entry.if_contains(boost::json::string_view(key.data(), key.size()));
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

const boost::json::object* auth_entry(const boost::json::object& auth, std::string_view id) {
  const auto* v = auth.if_contains(boost::json::string_view(id.data(), id.size()));
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

bool has_credential(const boost::json::object& auth, std::string_view id) {
  const auto* entry = auth_entry(auth, id);
  if (entry == nullptr)
    return false;
  const auto* type = string_member(*entry, "type");
  if (type == nullptr)
    return false;
  if (*type == "api") {
    const auto* key = string_member(*entry, "key");
    if (key != nullptr && !key->empty())
      return true;
  }
  if (*type == "oauth") {
    const auto* refresh = string_member(*entry, "refresh");
    return refresh != nullptr && !refresh->empty();
  }
  return false;
}

bool still_reads(const fs::path& path, const std::optional<std::string>& raw) {
  auto now = read_store_file(path);
  if (!now)
    return false;
  const bool same = now->has_value() == raw.has_value() && (!raw || **now == *raw);
  if (*now)
    base::wipe(**now);
  return same;
}

using AuthChange = std::function<void(boost::json::object&)>;

// The local service writes auth.json too (after a plan sign-in). The change is made to the file as it
// is read, and the replacement goes ahead only while the file still holds those bytes; otherwise the
// change is made again to what the service wrote, so neither writer's entries are lost.
std::expected<void, std::uint8_t> write_auth(const StorePaths& paths, const AuthChange& change) {
  for (int attempt = 0; attempt < kAuthWriteAttempts; ++attempt) {
    AuthFile auth;
    if (auto read = read_auth(paths.auth, auth); !read)
      return read;
    change(auth.object());
    std::string text = wire::write_pretty_sorted(auth.value);
    struct WipeText {
      std::string& text;
      ~WipeText() { base::wipe(text); }
    } wipe_text{text};
    if (auto probe = g_auth_write_probe.load())
      probe(paths.auth);
    auto written =
        write_file(paths.root, paths.auth, text, [&] { return still_reads(paths.auth, auth.raw); });
    if (written)
      return {};
    if (written.error() != WriteFailure::changed)
      return std::unexpected(kInternal);
  }
  return std::unexpected(kInternal);
}

std::optional<base::Secret> stored_key(const boost::json::object& auth, std::string_view id) {
  const auto* entry = auth_entry(auth, id);
  if (entry == nullptr)
    return std::nullopt;
  const auto* key = string_member(*entry, "key");
  if (key == nullptr)
    return std::nullopt;
  return base::Secret(std::string_view(key->data(), key->size()));
}

// --- providers.json and zuduvodazad.json --------------------------------------------------------

std::expected<std::vector<Provider>, std::uint8_t> read_providers(const fs::path& path) {
  auto raw = read_store_file(path);
  if (!raw)
    return std::unexpected(raw.error());
  if (!*raw)
    return std::vector<Provider>();
  auto saved = read_saved(**raw);
  if (!saved)
    return std::unexpected(kInternal);
  return std::move(saved->providers);
}

boost::json::value config_document(const std::vector<Provider>& entries) {
  boost::json::object providers;
  for (const auto& p : entries) {
    auto [id, entry] = provider_entry(p);
    providers[id] = std::move(entry);
  }
  boost::json::object doc;
  doc["$schema"] = boost::json::string_view(kConfigSchemaUrl.data(), kConfigSchemaUrl.size());
  doc["provider"] = std::move(providers);
  return doc;
}

std::expected<void, std::uint8_t> write_store(const StorePaths& paths, const std::vector<Provider>& entries) {
  if (auto written = write_atomically(paths.root, paths.providers, write_saved(Saved{entries})); !written)
    return written;
  return write_atomically(paths.root, paths.config, wire::write_pretty_sorted(config_document(entries)));
}

// custom-1 … custom-8 by their number; none for any other id.
std::optional<std::size_t> custom_number(std::string_view id) {
  constexpr std::string_view prefix = "custom-";
  if (id.size() != prefix.size() + 1 || !id.starts_with(prefix))
    return std::nullopt;
  const char digit = id.back();
  if (digit < '1' || digit > '0' + static_cast<char>(kMaxCustomIds))
    return std::nullopt;
  return static_cast<std::size_t>(digit - '0');
}

std::string custom_id(std::size_t n) {
  return "custom-" + std::to_string(n);
}

// Ids of another form (written by hand or by someone else) first, in their order, then custom-N.
void sort_entries(std::vector<Provider>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Provider& a, const Provider& b) {
    const auto na = custom_number(a.id);
    const auto nb = custom_number(b.id);
    if (!na || !nb)
      return !na && nb;
    return *na < *nb;
  });
}

const Provider* find_entry(const std::vector<Provider>& entries, std::string_view id) {
  auto found = std::find_if(entries.begin(), entries.end(), [&](const Provider& p) { return p.id == id; });
  return found == entries.end() ? nullptr : &*found;
}

}  // namespace

StorePaths StorePaths::for_student(const fs::path& root, std::string_view tag) {
  return StorePaths{.root = root,
                    .providers = root / "config" / "lyceo" / "providers.json",
                    .config = root / "config" / "lyceo" / "zuduvodazad.json",
                    .auth = root / "data" / fs::path(tag) / "auth.json"};
}

std::string_view config_schema_url() {
  return kConfigSchemaUrl;
}

bool needs_sign_in(const Provider& provider) {
  return provider.kind.is_plan() && plan_spec(provider.kind.vendor()).sign_in;
}

std::optional<std::string> next_provider_id(const std::vector<Provider>& saved) {
  for (std::size_t n = 1; n <= kMaxCustomIds; ++n) {
    std::string id = custom_id(n);
    if (find_entry(saved, id) == nullptr)
      return id;
  }
  return std::nullopt;
}

std::expected<std::vector<std::pair<Provider, bool>>, std::uint8_t> load(const StorePaths& paths) {
  auto guard = store_lock().lock_ignoring_poison();
  AuthFile auth;
  if (auto read = read_auth(paths.auth, auth); !read)
    return std::unexpected(read.error());
  auto entries = read_providers(paths.providers);
  if (!entries)
    return std::unexpected(entries.error());
  std::vector<std::pair<Provider, bool>> out;
  out.reserve(entries->size());
  for (auto& p : *entries) {
    const bool signed_in = has_credential(auth.object(), p.id);
    out.emplace_back(std::move(p), signed_in);
  }
  return out;
}

std::expected<Provider, std::uint8_t> save(const StorePaths& paths, const ProviderInput& input,
                                           const std::optional<base::Secret>& key) {
  auto name = check_name(input.name);
  if (!name)
    return std::unexpected(kInvalidInput);
  auto base_url = endpoint_for(input.kind, input.protocol, input.base_url);
  if (!base_url)
    return std::unexpected(base_url.error());
  auto models = check_model_ids(input.models);
  if (!models)
    return std::unexpected(kInvalidInput);
  std::optional<base::Secret> checked_key;
  if (key) {
    checked_key = check_api_key(key->expose());
    if (!checked_key)
      return std::unexpected(kInvalidInput);
  }

  auto guard = store_lock().lock_ignoring_poison();
  auto entries = read_providers(paths.providers);
  if (!entries)
    return std::unexpected(entries.error());

  Provider provider{.name = std::move(*name),
                    .protocol = input.protocol,
                    .base_url = std::move(*base_url),
                    .models = std::move(*models),
                    .kind = input.kind};
  if (input.id) {
    const Provider* existing = find_entry(*entries, *input.id);
    if (existing == nullptr)
      return std::unexpected(kInvalidInput);
    // The stored key was given for one address and dialect; kept for another, the local service would
    // send it there.
    if (!checked_key && !needs_sign_in(provider) &&
        (existing->base_url != provider.base_url || existing->protocol != provider.protocol))
      return std::unexpected(kInvalidInput);
    provider.id = *input.id;
  } else {
    if (!checked_key && !needs_sign_in(provider))
      return std::unexpected(kInvalidInput);
    auto id = next_provider_id(*entries);
    if (!id)
      return std::unexpected(kProviderLimit);
    provider.id = std::move(*id);
  }

  std::erase_if(*entries, [&](const Provider& p) { return p.id == provider.id; });
  entries->push_back(provider);
  sort_entries(*entries);

  // The entry the id had before, to put back if the provider cannot be stored after its key was.
  std::optional<boost::json::value> previous;
  struct WipePrevious {
    std::optional<boost::json::value>& v;
    ~WipePrevious() {
      if (v)
        wipe_strings(*v);
    }
  } wipe_previous{previous};
  const boost::json::string_view id_key(provider.id.data(), provider.id.size());

  if (checked_key) {
    auto stored = write_auth(paths, [&](boost::json::object& auth) {
      if (previous)
        wipe_strings(*previous);
      previous.reset();
      if (const auto* old = auth.if_contains(id_key))
        previous = *old;
      const std::string_view k = checked_key->expose();
      auth[id_key] =
          boost::json::object{{"key", boost::json::string_view(k.data(), k.size())}, {"type", "api"}};
    });
    if (!stored)
      return std::unexpected(stored.error());
  }
  if (auto written = write_store(paths, *entries); !written) {
    if (checked_key) {
      // Best effort: a key must not stay behind for a provider that was not stored.
      (void)write_auth(paths, [&](boost::json::object& auth) {
        if (previous)
          auth[id_key] = *previous;
        else
          auth.erase(id_key);
      });
    }
    return std::unexpected(written.error());
  }
  return provider;
}

std::expected<void, std::uint8_t> remove(const StorePaths& paths, std::string_view id) {
  auto guard = store_lock().lock_ignoring_poison();
  auto entries = read_providers(paths.providers);
  if (!entries)
    return std::unexpected(entries.error());
  if (find_entry(*entries, id) == nullptr)
    return std::unexpected(kInvalidInput);
  // The credential goes first: a provider is only ever gone from the list once its key is gone from
  // the disk, so a failure leaves it listed (and removable again) rather than its key orphaned.
  const boost::json::string_view id_key(id.data(), id.size());
  if (auto deleted = write_auth(paths, [&](boost::json::object& auth) { auth.erase(id_key); }); !deleted)
    return deleted;
  std::erase_if(*entries, [&](const Provider& p) { return p.id == id; });
  return write_store(paths, *entries);
}

std::expected<void, std::uint8_t> prepare(const StorePaths& paths) {
  auto guard = store_lock().lock_ignoring_poison();
  auto entries = read_providers(paths.providers);
  if (!entries)
    return std::unexpected(entries.error());
  return write_store(paths, *entries);
}

std::expected<std::optional<base::Secret>, std::uint8_t> stored_credential(const StorePaths& paths,
                                                                           std::string_view id) {
  auto guard = store_lock().lock_ignoring_poison();
  AuthFile auth;
  if (auto read = read_auth(paths.auth, auth); !read)
    return std::unexpected(read.error());
  return stored_key(auth.object(), id);
}

std::expected<std::optional<base::Secret>, std::uint8_t> reusable_credential(const StorePaths& paths,
                                                                             std::string_view id,
                                                                             ProviderProtocol protocol,
                                                                             std::string_view endpoint) {
  auto guard = store_lock().lock_ignoring_poison();
  auto entries = read_providers(paths.providers);
  if (!entries)
    return std::unexpected(entries.error());
  const Provider* saved = find_entry(*entries, id);
  if (saved == nullptr || saved->protocol != protocol || saved->base_url != endpoint)
    return std::optional<base::Secret>();
  AuthFile auth;
  if (auto read = read_auth(paths.auth, auth); !read)
    return std::unexpected(read.error());
  return stored_key(auth.object(), id);
}

namespace detail {

void set_auth_write_probe(AuthWriteProbe probe) {
  g_auth_write_probe.store(probe);
}

}  // namespace detail

}  // namespace lyceo_gateway::providers
