#pragma once
// A release-signing key pair made at test time, writing minisign key and signature files.

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "plugins_net/minisign.hpp"

namespace pnet_test {

class SigningKey {
 public:
  explicit SigningKey(std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08") : key_id_(std::move(key_id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY* k = nullptr;
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
  }

  std::string public_key_file() const {
    std::string raw(32, '\0');
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len);
    return "untrusted comment: minisign public key\n" +
           plugins_net::minisign::base64_encode("Ed" + key_id_ + raw) + "\n";
  }
  // The form the configuration holds.
  std::string public_key_base64() const { return plugins_net::minisign::base64_encode(public_key_file()); }

  std::string sign_raw(const std::string& message) const {
    std::string sig(64, '\0');
    std::size_t len = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // A signature file; "ED" signs the BLAKE2b-512 digest of the data.
  std::string signature_file(const std::string& data, bool prehashed = true,
                             const std::string& trusted = "timestamp:1700000000\tfile:app.exe") const {
    std::string message = data;
    if (prehashed) {
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &n,
                 EVP_blake2b512(), nullptr);
    }
    std::string sig = sign_raw(message);
    std::string global = sign_raw(sig + trusted);
    return "untrusted comment: signature from minisign secret key\n" +
           plugins_net::minisign::base64_encode((prehashed ? "ED" : "Ed") + key_id_ + sig) +
           "\ntrusted comment: " + trusted + "\n" + plugins_net::minisign::base64_encode(global) + "\n";
  }

 private:
  std::string key_id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace pnet_test
