#include "os/sealing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "logging/logging.hpp"

namespace os::sealing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::sealing";
constexpr std::string_view kPrefix = "dp1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The secrets sealed here are tokens of at most 65,536 bytes; anything far larger is not ours.
constexpr std::size_t kMaxProtected = 256 * 1024;

// Two first users in one process must not both make a key.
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

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

// The key's folder: made 0700 when missing (only when `create`); an existing one must be a real
// folder of ours, and is tightened to 0700 when others may enter it. Answers whether it exists.
std::expected<bool, std::string> check_folder(const fs::path& dir, bool create) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(fmt::format("The data-protection folder {} cannot be read", dir.string()));
    if (!create)
      return false;
    if (auto made = base::create_private_dir(dir); !made)
      return std::unexpected(fmt::format("The data-protection folder {} cannot be made", dir.string()));
    return true;
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(fmt::format("The data-protection folder {} is a symbolic link", dir.string()));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("The data-protection folder {} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        fmt::format("The data-protection folder {} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0)
      return std::unexpected(
          fmt::format("The data-protection folder {} cannot be made private", dir.string()));
    LOG_WARN(kTarget, "The data-protection folder was open to others and is made private");
  }
  return true;
}

// Makes a new key in `path` (0600, never through a link).
std::expected<base::Secret, std::string> make_key(const fs::path& path) {
  std::string key(kKeySize, '\0');
  base::random_bytes(std::as_writable_bytes(std::span(key.data(), key.size())));
  if (auto written = base::write_private_file(path, key); !written) {
    base::wipe(key);
    return std::unexpected(fmt::format("The data-protection key {} cannot be written", path.string()));
  }
  return base::Secret(std::move(key));
}

// The key, read (or, when `create`, made when missing or damaged), under key_mutex(). An existing key
// file must be a regular file of ours that is no link; one that others may read is tightened to 0600.
// Answers none (without an error) when there is no key and `create` is false.
std::expected<std::optional<base::Secret>, std::string> load_key(const fs::path& path, bool create) {
  auto folder = check_folder(path.parent_path(), create);
  if (!folder)
    return std::unexpected(std::move(folder.error()));
  if (!*folder)
    return std::nullopt;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.fd < 0) {
    const int error = errno;
    if (error == ELOOP)
      return std::unexpected(fmt::format("The data-protection key {} is a symbolic link", path.string()));
    if (error != ENOENT)
      return std::unexpected(fmt::format("The data-protection key {} cannot be read", path.string()));
    if (!create)
      return std::nullopt;
    auto made = make_key(path);
    if (!made)
      return std::unexpected(std::move(made.error()));
    return std::optional<base::Secret>(std::move(*made));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0)
    return std::unexpected(fmt::format("The data-protection key {} cannot be read", path.string()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("The data-protection key {} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("The data-protection key {} belongs to another user", path.string()));
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.fd, 0600) != 0)
      return std::unexpected(fmt::format("The data-protection key {} cannot be made private", path.string()));
    LOG_WARN(kTarget, "The data-protection key was open to others and is made private");
  }
  std::string key(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      base::wipe(key);
      return std::unexpected(fmt::format("The data-protection key {} cannot be read", path.string()));
    }
    if (n == 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  if (got == kKeySize) {
    key.resize(kKeySize);
    return std::optional<base::Secret>(base::Secret(std::move(key)));
  }
  base::wipe(key);
  if (!create)
    return std::nullopt;
  LOG_WARN(kTarget, "The data-protection key was damaged and is replaced");
  auto made = make_key(path);
  if (!made)
    return std::unexpected(std::move(made.error()));
  return std::optional<base::Secret>(std::move(*made));
}

}  // namespace

std::expected<std::string, std::string> seal(const fs::path& key_file, std::string_view purpose,
                                             std::string_view plain) {
  std::optional<base::Secret> key;
  {
    std::lock_guard lock(key_mutex());
    auto loaded = load_key(key_file, true);
    if (!loaded)
      return std::unexpected(std::move(loaded.error()));
    key = std::move(*loaded);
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

std::optional<base::Secret> unseal(const fs::path& key_file, std::string_view purpose,
                                   std::string_view protected_text) {
  if (!protected_text.starts_with(kPrefix) || protected_text.size() > kMaxProtected)
    return std::nullopt;
  auto raw = base64_decode(protected_text.substr(kPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize)
    return std::nullopt;
  std::optional<base::Secret> key;
  {
    std::lock_guard lock(key_mutex());
    auto loaded = load_key(key_file, false);
    if (!loaded) {
      LOG_WARN_WITH(kTarget, logging::fields("reason", loaded.error()),
                    "The data-protection key was refused");
      return std::nullopt;
    }
    key = std::move(*loaded);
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

}  // namespace os::sealing
