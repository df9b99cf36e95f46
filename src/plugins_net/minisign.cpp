#include "plugins_net/minisign.hpp"

#include "base/base64.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace plugins_net::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines, dropping a trailing "\r" from each (files written on Windows).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty())
    out.pop_back();
  return out;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  if (!pkey)
    return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::string out(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_blake2b512(), nullptr) != 1 ||
      len != 64)
    return std::unexpected("the BLAKE2b-512 digest could not be computed");
  return out;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0)
    return std::unexpected("invalid base64");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0)
    return std::unexpected("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t pad = 0;
  if (text.back() == '=')
    ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=')
    ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base::base64_encode(bytes);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected("the public key is not a two-line minisign key");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return std::unexpected("the public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text)
    return std::unexpected("the public key is not valid base64");
  return parse_public_key(*text);
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("the signature is not a minisign signature");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74)
    return std::unexpected("the signature is not a minisign signature");
  Signature sig;
  if (raw->compare(0, 2, "Ed") == 0)
    sig.prehashed = false;
  else if (raw->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else
    return std::unexpected("the signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected("the signature's global signature is malformed");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view data,
                                        std::string_view signature_text) {
  auto sig = parse_signature(signature_text);
  if (!sig)
    return std::unexpected(sig.error());
  if (sig->key_id != key.key_id)
    return std::unexpected("the release was signed with a different key");
  std::string digest;
  std::string_view message = data;
  if (sig->prehashed) {
    auto d = blake2b512(data);
    if (!d)
      return std::unexpected(d.error());
    digest = std::move(*d);
    message = digest;
  }
  if (!ed25519_verify(key.key, message, sig->signature))
    return std::unexpected("the release signature does not verify");
  // The trusted comment is bound to the signature by a second signature over both.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (!ed25519_verify(key.key, global, sig->global_signature))
    return std::unexpected("the trusted comment's signature does not verify");
  return {};
}

}  // namespace plugins_net::minisign
