#include "account/data_protection.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"

namespace desktop_account::data_protection {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::desktop_account";
constexpr std::string_view kPrefix = "dp1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// A protected token is at most 65,536 bytes of plain text; anything far larger is not ours.
constexpr std::size_t kMaxProtected = 256 * 1024;

// One key file per configuration folder; two first users in one process must not both make one.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Strict: padded to a multiple of four, no other characters.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0)
    return std::nullopt;
  std::size_t pad = 0;
  if (in.back() == '=')
    pad = in[in.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = in[i + j];
      int d;
      if (c == '=' && last && j >= 4 - pad)
        d = 0;
      else if ((d = base64_value(c)) < 0)
        return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (!last || pad < 2)
      out.push_back(static_cast<unsigned char>(v >> 8));
    if (!last || pad < 1)
      out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key, read (or, when `create`, made when missing or damaged), under key_mutex().
std::optional<base::Secret> load_key(const fs::path& config_dir, bool create) {
  const fs::path path = key_path(config_dir);
  if (auto text = base::read_private_file(path, 4096); text) {
    if (text->size() == kKeySize)
      return base::Secret(std::move(*text));
    base::wipe(*text);
    if (!create)
      return std::nullopt;
    LOG_WARN(kTarget, "The data-protection key was damaged and is replaced");
  } else if (!create || text.error().kind != base::FileErrorKind::not_found) {
    return std::nullopt;  // a link or an unreadable file is left alone
  }
  if (auto dir = base::create_private_dir(path.parent_path()); !dir)
    return std::nullopt;
  std::string key(kKeySize, '\0');
  base::random_bytes(std::as_writable_bytes(std::span(key.data(), key.size())));
  if (auto written = base::write_private_file(path, key); !written) {
    base::wipe(key);
    return std::nullopt;
  }
  return base::Secret(std::move(key));
}

}  // namespace

fs::path key_path(const fs::path& config_dir) {
  return config_dir / "data-protection" / "user.key";
}

std::expected<std::string, std::string> protect(const fs::path& config_dir, std::string_view purpose,
                                                std::string_view plain) {
  std::optional<base::Secret> key;
  {
    std::lock_guard lock(key_mutex());
    key = load_key(config_dir, true);
  }
  if (!key)
    return base::fail("the data-protection key is unavailable");
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  base::random_bytes(std::as_writable_bytes(std::span(out.data(), kNonceSize)));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key->expose().data());
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, out.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plain.size()) == 1;
  if (!ok)
    return base::fail("the secret could not be protected");
  return std::string(kPrefix) + base::base64_encode(out);
}

std::optional<base::Secret> unprotect(const fs::path& config_dir, std::string_view purpose,
                                      std::string_view protected_text) {
  if (!protected_text.starts_with(kPrefix) || protected_text.size() > kMaxProtected)
    return std::nullopt;
  auto raw = base64_decode(protected_text.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize)
    return std::nullopt;
  std::optional<base::Secret> key;
  {
    std::lock_guard lock(key_mutex());
    key = load_key(config_dir, false);
  }
  if (!key)
    return std::nullopt;
  const std::size_t size = raw->size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key->expose().data());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, raw->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(purpose.data()),
                        static_cast<int>(purpose.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), dst, &len, raw->data() + kNonceSize, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, raw->data() + kNonceSize + size) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &len) == 1;
  if (!ok) {
    base::wipe(plain);
    return std::nullopt;
  }
  return base::Secret(std::move(plain));
}

}  // namespace desktop_account::data_protection
