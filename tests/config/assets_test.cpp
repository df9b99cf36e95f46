#include "config/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "config/embedded_assets.hpp"

namespace config {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = LYCEO_TEST_DIST_DIR;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every file of the front-end folder, by key.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(kDist)) {
    if (e.is_regular_file())
      files["/" + fs::relative(e.path(), kDist).generic_string()] = read(e.path());
  }
  return files;
}

AssetTable table() {
  return AssetTable(embedded_assets());
}

TEST(EmbeddedAssets, EveryFileOnceAndDecompressedExactly) {
  const auto files = dist_files();
  AssetTable t = table();
  EXPECT_EQ(t.size(), files.size());
  std::set<std::string> seen;
  t.iterate([&](std::string_view path, std::span<const unsigned char> stored) {
    EXPECT_TRUE(seen.insert(std::string(path)).second) << path;
    EXPECT_FALSE(stored.empty());
  });
  EXPECT_EQ(seen.size(), files.size());
  for (const auto& [key, content] : files) {
    auto got = t.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(*got, content) << key;
  }
  EXPECT_FALSE(t.get("/INDEX.html"));
  EXPECT_FALSE(t.get("/Index.html"));
  EXPECT_FALSE(t.get("index.html"));  // keys begin with "/"
  EXPECT_FALSE(t.get("/index.htm"));
  EXPECT_FALSE(t.get(""));
}

TEST(EmbeddedAssets, ScriptHashesComeFromTheFilesAndTheInlineScripts) {
  const auto files = dist_files();
  std::set<std::string> expected;
  for (const auto& [key, content] : files) {
    if (key.ends_with(".js") || key.ends_with(".mjs"))
      expected.insert(csp_hash(content));
  }
  AssetTable t = table();
  std::set<std::string> global(t.global_hashes().begin(), t.global_hashes().end());
  EXPECT_EQ(global, expected);
  for (std::string_view h : t.global_hashes())
    EXPECT_EQ(h.size(), 53u);

  const std::string orb = files.at("/voice-orb.html");
  size_t open = orb.find("<script>") + 8;
  std::string inline_script = orb.substr(open, orb.find("</script>") - open);
  auto orb_hashes = t.page_hashes("/voice-orb.html");
  ASSERT_EQ(orb_hashes.size(), t.global_hashes().size() + 1);
  EXPECT_EQ(orb_hashes.back(), csp_hash(inline_script));

  for (const char* page : {"/index.html", "/loading.html", "/lyceo-sign-in.html", "/voice-status.html",
                           "/companion-window.html", "/workflow-workspace/index.html",
                           "/plugins-workspace/index.html", "/not-a-page.html", "/theme-preload.js"}) {
    EXPECT_EQ(t.page_hashes(page).size(), t.global_hashes().size()) << page;
  }
}

TEST(ServeAsset, FallbacksAndHeaders) {
  const auto files = dist_files();
  AssetTable t = table();
  const std::string csp = "default-src 'self'; script-src 'self' blob:; object-src 'none'";
  struct Case {
    const char* request;
    const char* key;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/voice-status", "/voice-status.html"},
      {"/voice-status.html", "/voice-status.html"},
      {"/workflow-workspace/", "/workflow-workspace/index.html"},
      {"/workflow-workspace", "/workflow-workspace/index.html"},
      {"/plugins-workspace/", "/plugins-workspace/index.html"},
      {"/settings/account", "/index.html"},  // a route of the front end
      {"/Index.html", "/index.html"},        // case-sensitive: not found, so the main page
      {"/lyceo%2Dsign-in.html", "/lyceo-sign-in.html"},
      {"/theme-preload.js?v=2", "/theme-preload.js"},
      {"/assets/index-C4nT9bQe.css", "/assets/index-C4nT9bQe.css"},
      {"theme-preload.js", "/theme-preload.js"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(t, c.request, csp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->body, files.at(c.key));
  }

  auto page = serve_asset(t, "/voice-orb", csp);
  ASSERT_TRUE(page);
  std::map<std::string, std::string> headers(page->headers.begin(), page->headers.end());
  EXPECT_EQ(headers.at("Content-Type"), "text/html");
  std::string expected_csp = "default-src 'self'; script-src 'self' blob:";
  for (std::string_view h : t.page_hashes("/voice-orb.html"))
    expected_csp += " " + std::string(h);
  expected_csp += "; object-src 'none'";
  EXPECT_EQ(headers.at("Content-Security-Policy"), expected_csp);

  auto script = serve_asset(t, "/theme-preload.js", csp);
  ASSERT_TRUE(script);
  ASSERT_EQ(script->headers.size(), 1u);
  EXPECT_EQ(script->headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/javascript"}));
}

TEST(ServeAsset, PolicyWithoutScriptSrcGetsOne) {
  EXPECT_EQ(csp_with_script_hashes("default-src 'self'", {"'sha256-x'"}),
            "default-src 'self'; script-src 'sha256-x'");
  EXPECT_EQ(csp_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
  EXPECT_EQ(csp_with_script_hashes("script-src-elem 'self'; script-src 'self'", {"'h'"}),
            "script-src-elem 'self'; script-src 'self' 'h'");
}

TEST(AssetTable, BrokenStreamsAnswerNothing) {
  // One entry whose stored bytes are not a Brotli stream, one whose range lies outside the blob.
  static const unsigned char blob[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  static const EmbeddedAssetEntry bad[] = {{"/a", 0, 6}};
  static const EmbeddedAssetEntry outside[] = {{"/a", 4, 100}};
  static const uint32_t seeds[] = {0};
  AssetTable broken(EmbeddedAssets{blob, bad, seeds, {}, {}});
  EXPECT_TRUE(broken.stored("/a"));
  EXPECT_FALSE(broken.get("/a"));
  EXPECT_FALSE(serve_asset(broken, "/a", "default-src 'self'"));
  AssetTable beyond(EmbeddedAssets{blob, outside, seeds, {}, {}});
  EXPECT_FALSE(beyond.stored("/a"));
  EXPECT_FALSE(beyond.get("/a"));
  AssetTable empty;
  EXPECT_FALSE(empty.get("/index.html"));
  EXPECT_FALSE(serve_asset(empty, "/", ""));
}

TEST(AssetTable, DecompressGrowsFromASmallStartingBuffer) {
  auto table = AssetTable(embedded_assets());
  auto stored = table.stored("/index.html");
  ASSERT_TRUE(stored);
  auto out = brotli_decompress(*stored, 1);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, *table.get("/index.html"));
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for("/a/b.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/a/b.mjs"), "text/javascript");
  EXPECT_EQ(mime_type_for("/site.webmanifest"), "application/manifest+json");
  EXPECT_EQ(mime_type_for("/_headers"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/a.b/c"), "application/octet-stream");
}

}  // namespace
}  // namespace config
