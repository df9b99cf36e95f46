#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/late_library.hpp"
#include "base/text.hpp"
#include "config/asset_hash.hpp"

namespace config {

const EmbeddedAssetEntry* AssetTable::find(std::string_view path) const noexcept {
  if (data_.entries.empty() || data_.seeds.empty())
    return nullptr;
  const uint64_t h = asset_hash::key_hash(path);
  const uint32_t seed = data_.seeds[asset_hash::bucket_of(h, data_.seeds.size())];
  const EmbeddedAssetEntry& e = data_.entries[asset_hash::slot_of(h, seed, data_.entries.size())];
  return e.path == path ? &e : nullptr;
}

std::optional<std::span<const unsigned char>> AssetTable::stored(std::string_view path) const {
  const EmbeddedAssetEntry* e = find(path);
  if (!e || e->offset > data_.blob.size() || e->size > data_.blob.size() - e->offset)
    return std::nullopt;
  return data_.blob.subspan(e->offset, e->size);
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  auto bytes = stored(path);
  if (!bytes)
    return std::nullopt;
  return brotli_decompress(*bytes, bytes->size());
}

void AssetTable::iterate(
    const std::function<void(std::string_view path, std::span<const unsigned char> stored)>& fn) const {
  for (const EmbeddedAssetEntry& e : data_.entries) {
    if (e.offset > data_.blob.size() || e.size > data_.blob.size() - e.offset)
      continue;
    fn(e.path, data_.blob.subspan(e.offset, e.size));
  }
}

std::vector<std::string_view> AssetTable::page_hashes(std::string_view path) const {
  std::vector<std::string_view> out(data_.global_hashes.begin(), data_.global_hashes.end());
  for (const EmbeddedPageHashes& page : data_.pages) {
    if (page.path == path)
      out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, size_t initial_capacity) {
  // The library is opened on first use; a missing one is a file that cannot be read (logged).
  if (base::late::unavailable(base::late::Library::brotli_dec))
    return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state)
    return std::nullopt;
  std::string out;
  out.resize(std::max<size_t>(initial_capacity, 64));
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  size_t produced = 0;
  std::optional<std::string> result;
  for (;;) {
    size_t available_out = out.size() - produced;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after the end of the stream mean the entry is not what the bundler wrote.
      if (available_in == 0) {
        out.resize(produced);
        result = std::move(out);
      }
      break;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    break;  // error, or a stream that ends early
  }
  BrotliDecoderDestroyInstance(state);
  return result;
}

namespace {

// Malformed escapes stay as written, as browsers leave them.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = base::hex_digit_value(text[i + 1]), lo = base::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},     {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".aac", "audio/aac"},
      {".mp4", "video/mp4"},         {".txt", "text/plain"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext)
        return type;
    }
  }
  return "application/octet-stream";
}

std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string_view>& hashes) {
  if (hashes.empty())
    return std::string(csp);
  std::string extra;
  for (std::string_view h : hashes) {
    extra += ' ';
    extra += h;
  }
  // Find the directive by name at the start of one of the "; "-separated parts.
  size_t start = 0;
  while (start <= csp.size()) {
    size_t end = csp.find(';', start);
    if (end == std::string_view::npos)
      end = csp.size();
    std::string_view part = csp.substr(start, end - start);
    size_t lead = part.find_first_not_of(' ');
    if (lead != std::string_view::npos) {
      std::string_view name = part.substr(lead, part.find(' ', lead) - lead);
      if (name == "script-src") {
        size_t last = part.find_last_not_of(' ');
        std::string out(csp.substr(0, start + last + 1));
        out += extra;
        out += csp.substr(start + last + 1);
        return out;
      }
    }
    start = end + 1;
  }
  std::string out(csp);
  if (!out.empty())
    out += "; ";
  out += "script-src";
  out += extra;
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view csp) {
  // A request URL's query and fragment are not part of the key.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.ends_with('/'))
    request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty())
    path = "index.html";
  if (!path.starts_with('/'))
    path.insert(path.begin(), '/');

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    auto body = table.get(key);
    if (!body)
      continue;
    ServedAsset served{key, std::move(*body), {}};
    std::string_view mime = mime_type_for(key);
    served.headers.emplace_back("Content-Type", std::string(mime));
    if (mime == "text/html") {
      served.headers.emplace_back("Content-Security-Policy",
                                  csp_with_script_hashes(csp, table.page_hashes(key)));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace config
