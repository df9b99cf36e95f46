#pragma once
// The embedded front end: every file of the front-end build, Brotli-compressed, in one table linked
// into the executable. Nothing is read from disk and nothing is expanded ahead of time: each get
// decompresses one file into a fresh buffer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

// The layout the asset bundler generates (see asset_hash.hpp for how slots are found).
struct EmbeddedAssetEntry {
  std::string_view path;  // "/index.html"
  uint64_t offset;        // into the blob
  uint64_t size;          // compressed size
};
struct EmbeddedPageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};
struct EmbeddedAssets {
  std::span<const unsigned char> blob;
  std::span<const EmbeddedAssetEntry> entries;  // one per slot, in slot order
  std::span<const uint32_t> seeds;              // one per bucket
  std::span<const std::string_view> global_hashes;
  std::span<const EmbeddedPageHashes> pages;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(const EmbeddedAssets& data) : data_(data) {}

  // The file's bytes, decompressed; nothing when the path is not a key (compared byte for byte) or
  // the stored stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  // The stored (compressed) bytes of a key, without decompressing.
  std::optional<std::span<const unsigned char>> stored(std::string_view path) const;
  // Every entry with its stored bytes, in the table's own order.
  void iterate(
      const std::function<void(std::string_view path, std::span<const unsigned char> stored)>& fn) const;
  size_t size() const noexcept { return data_.entries.size(); }
  // The hash sources a page is served with: every script file's hash, then the page's own.
  std::vector<std::string_view> page_hashes(std::string_view path) const;
  std::span<const std::string_view> global_hashes() const noexcept { return data_.global_hashes; }
  void setup() const noexcept {}

 private:
  const EmbeddedAssetEntry* find(std::string_view path) const noexcept;
  EmbeddedAssets data_{};
};

// Decompresses one Brotli stream, starting from a buffer of `initial_capacity`.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, size_t initial_capacity);

// A served asset: what the app scheme answers for a request path.
struct ServedAsset {
  std::string key;   // the entry that was found ("/index.html" for a route of the front end)
  std::string body;  // decompressed
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type, and the policy for pages
};

// Serving with the fallbacks: a trailing "/" is removed, percent-escapes decoded, an empty path
// becomes "index.html"; then the path itself, the path + ".html", the path + "/index.html" and last
// "/index.html" are tried. HTML pages carry `csp` with the page's hashes added to "script-src".
// Nothing when even the main page is missing.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view csp);

// `csp` with `hashes` appended to the sources of its "script-src" directive (added as a directive
// of its own when the policy has none).
std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string_view>& hashes);

// The Content-Type for a key, by its extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace config
