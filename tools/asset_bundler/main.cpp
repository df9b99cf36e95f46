// asset_bundler: turns the front-end folder into the embedded asset table.
//
//   asset_bundler <front-end folder> <output folder> [--quality Q] [--window W]
//
// Writes into the output folder:
//   assets.bin        every file's Brotli stream, back to back
//   assets_blob.S     links assets.bin into read-only data with .incbin
//   assets_index.cpp  the slot table (keys, offsets, sizes), bucket seeds, the script hashes of every
//                     ".js"/".mjs" file and each page's inline-script hashes
//
// Hashes are content-security-policy sources: "'sha256-" + Base64(SHA-256(bytes)) + "'", over the
// uncompressed file, or over an inline script's text exactly as written between its tags.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.hpp"

namespace fs = std::filesystem;
using config::asset_hash::bucket_of;
using config::asset_hash::key_hash;
using config::asset_hash::slot_of;

namespace {

struct File {
  std::string key;  // "/assets/x.js"
  std::string content;
  std::string compressed;
  uint64_t offset = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "asset_bundler: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out)
      die("cannot write " + tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
      die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string compress(const std::string& input, int quality, int window) {
  size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0)
    size = input.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t find_ci(const std::string& hay, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < needle.size() && ok; ++j)
      ok = lower(hay[i + j]) == needle[j];
    if (ok)
      return i;
  }
  return std::string::npos;
}

// Whether the attribute text of a start tag holds a "src" attribute.
bool has_src_attribute(std::string_view attrs) {
  size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n' || attrs[i] == '\r' ||
                                attrs[i] == '\f' || attrs[i] == '/')) {
      ++i;
    }
    size_t name_start = i;
    while (i < attrs.size() && attrs[i] != '=' && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n' &&
           attrs[i] != '\r' && attrs[i] != '\f' && attrs[i] != '/') {
      ++i;
    }
    std::string name;
    for (size_t k = name_start; k < i; ++k)
      name.push_back(lower(attrs[k]));
    if (name == "src")
      return true;
    while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n'))
      ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && (attrs[i] == ' ' || attrs[i] == '\t' || attrs[i] == '\n'))
        ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        char q = attrs[i++];
        while (i < attrs.size() && attrs[i] != q)
          ++i;
        ++i;
      } else {
        while (i < attrs.size() && attrs[i] != ' ' && attrs[i] != '\t' && attrs[i] != '\n')
          ++i;
      }
    }
    if (name.empty() && i == name_start)
      ++i;
  }
  return false;
}

// The text of every script element without a source attribute, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string::npos) {
    size_t after = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' &&
        html[after] != '\n' && html[after] != '\r' && html[after] != '/') {
      pos = after;
      continue;
    }
    // The start tag ends at the first ">" outside quotes.
    size_t i = after;
    char quote = 0;
    for (; i < html.size(); ++i) {
      if (quote) {
        if (html[i] == quote)
          quote = 0;
      } else if (html[i] == '"' || html[i] == '\'') {
        quote = html[i];
      } else if (html[i] == '>') {
        break;
      }
    }
    if (i >= html.size())
      break;
    std::string_view attrs(html.data() + after, i - after);
    size_t body = i + 1;
    size_t close = find_ci(html, "</script", body);
    if (close == std::string::npos)
      break;
    if (!has_src_attribute(attrs))
      out.push_back(html.substr(body, close - body));
    pos = close + 8;
  }
  return out;
}

// A C++ string literal for arbitrary bytes.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("/._-+=' ,:;()[]{}!@#$%^&*~|<>").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  // "??x" trigraphs are gone in C++17, but keep literal "?" escaped anyway.
  return out + "\"sv";
}

struct Layout {
  std::vector<uint32_t> seeds;
  std::vector<int> slot_file;  // slot -> file index
};

Layout lay_out(const std::vector<File>& files) {
  const size_t n = files.size();
  Layout layout;
  if (n == 0)
    return layout;
  const size_t buckets = std::max<size_t>(1, n / 3 + 1);
  std::vector<std::vector<size_t>> members(buckets);
  std::vector<uint64_t> hashes(n);
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = key_hash(files[i].key);
    members[bucket_of(hashes[i], buckets)].push_back(i);
  }
  std::vector<size_t> order(buckets);
  for (size_t b = 0; b < buckets; ++b)
    order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  layout.seeds.assign(buckets, 0);
  layout.slot_file.assign(n, -1);
  for (size_t b : order) {
    if (members[b].empty())
      continue;
    bool placed = false;
    for (uint32_t seed = 0; seed < 50'000'000 && !placed; ++seed) {
      std::vector<uint64_t> slots;
      bool ok = true;
      for (size_t i : members[b]) {
        uint64_t s = slot_of(hashes[i], seed, n);
        if (layout.slot_file[s] != -1 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok)
        continue;
      for (size_t k = 0; k < slots.size(); ++k)
        layout.slot_file[slots[k]] = static_cast<int>(members[b][k]);
      layout.seeds[b] = seed;
      placed = true;
    }
    if (!placed)
      die("could not lay out the asset map (two keys with the same hash?)");
  }
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    die("usage: asset_bundler <front-end folder> <output folder> [--quality Q] [--window W]");
  fs::path dist = argv[1];
  fs::path out = argv[2];
  int quality = 9, window = 22;
  for (int i = 3; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--quality") {
      quality = std::atoi(argv[i + 1]);
    } else if (opt == "--window") {
      window = std::atoi(argv[i + 1]);
    } else {
      die("unknown option " + opt);
    }
  }
  if (!fs::is_directory(dist))
    die("not a folder: " + dist.string());
  fs::create_directories(out);

  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file())
      continue;
    std::string rel = fs::relative(entry.path(), dist).generic_string();
    files.push_back({"/" + rel, read_file(entry.path()), {}, 0});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::string blob;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> pages;
  for (File& f : files) {
    f.compressed = compress(f.content, quality, window);
    f.offset = blob.size();
    blob += f.compressed;
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs"))
      global_hashes.push_back(csp_hash(f.content));
    if (f.key.ends_with(".html")) {
      auto& list = pages[f.key];
      for (const std::string& script : inline_scripts(f.content))
        list.push_back(csp_hash(script));
    }
  }
  Layout layout = lay_out(files);

  write_file(out / "assets.bin", blob);

  std::string bin_path = fs::absolute(out / "assets.bin").string();
  std::string asm_text;
  asm_text += "  .section .rodata.lyceo_assets,\"a\"\n";
  asm_text += "  .balign 16\n";
  asm_text += "  .globl lyceo_assets_blob\n";
  asm_text += "lyceo_assets_blob:\n";
  asm_text += "  .incbin \"" + bin_path + "\"\n";
  asm_text += "  .globl lyceo_assets_blob_end\n";
  asm_text += "lyceo_assets_blob_end:\n";
  asm_text += "  .byte 0\n";
  asm_text += "  .section .note.GNU-stack,\"\",@progbits\n";
  write_file(out / "assets_blob.S", asm_text);

  std::ostringstream cpp;
  cpp << "// Generated by asset_bundler from the front-end folder. Do not edit.\n";
  cpp << "#include \"config/embedded_assets.hpp\"\n\n";
  cpp << "using namespace std::string_view_literals;\n\n";
  cpp << "extern \"C\" const unsigned char lyceo_assets_blob[];\n";
  cpp << "extern \"C\" const unsigned char lyceo_assets_blob_end[];\n\n";
  cpp << "namespace {\n\n";
  cpp << "constexpr config::EmbeddedAssetEntry kEntries[] = {\n";
  for (int idx : layout.slot_file) {
    const File& f = files[static_cast<size_t>(idx)];
    cpp << "    {" << literal(f.key) << ", " << f.offset << "u, " << f.compressed.size() << "u},\n";
  }
  if (files.empty())
    cpp << "    {\"\"sv, 0u, 0u},\n";
  cpp << "};\n\n";
  cpp << "constexpr uint32_t kSeeds[] = {";
  for (uint32_t s : layout.seeds)
    cpp << s << "u, ";
  if (layout.seeds.empty())
    cpp << "0u";
  cpp << "};\n\n";
  cpp << "constexpr std::string_view kGlobalHashes[] = {\n";
  for (const auto& h : global_hashes)
    cpp << "    " << literal(h) << ",\n";
  if (global_hashes.empty())
    cpp << "    \"\"sv,\n";
  cpp << "};\n\n";
  size_t page_index = 0;
  for (const auto& [path, hashes] : pages) {
    cpp << "constexpr std::string_view kPage" << page_index++ << "[] = {";
    for (const auto& h : hashes)
      cpp << literal(h) << ", ";
    if (hashes.empty())
      cpp << "\"\"sv";
    cpp << "};\n";
  }
  cpp << "\nconst config::EmbeddedPageHashes kPages[] = {\n";
  page_index = 0;
  for (const auto& [path, hashes] : pages) {
    cpp << "    {" << literal(path) << ", std::span<const std::string_view>(kPage" << page_index++ << ", "
        << hashes.size() << ")},\n";
  }
  if (pages.empty())
    cpp << "    {\"\"sv, {}},\n";
  cpp << "};\n\n";
  cpp << "}  // namespace\n\n";
  cpp << "namespace config {\n\n";
  cpp << "const EmbeddedAssets& embedded_assets() {\n";
  cpp << "  static const EmbeddedAssets assets{\n";
  cpp << "      std::span<const unsigned char>(lyceo_assets_blob, static_cast<size_t>(lyceo_assets_blob_end "
         "- "
         "lyceo_assets_blob)),\n";
  cpp << "      std::span<const EmbeddedAssetEntry>(kEntries, " << files.size() << "),\n";
  cpp << "      std::span<const uint32_t>(kSeeds, " << layout.seeds.size() << "),\n";
  cpp << "      std::span<const std::string_view>(kGlobalHashes, " << global_hashes.size() << "),\n";
  cpp << "      std::span<const EmbeddedPageHashes>(kPages, " << pages.size() << "),\n";
  cpp << "  };\n";
  cpp << "  return assets;\n";
  cpp << "}\n\n";
  cpp << "}  // namespace config\n";
  write_file(out / "assets_index.cpp", cpp.str());

  std::cout << "asset_bundler: " << files.size() << " files, " << blob.size() << " compressed bytes, "
            << global_hashes.size() << " script hashes, " << pages.size() << " pages\n";
  return 0;
}
