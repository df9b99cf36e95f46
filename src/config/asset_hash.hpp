#pragma once
// The hash behind the embedded asset map. The bundler uses it at build time to lay the entries out
// so that each key has a slot of its own; the lookup at run time repeats it. Both sides must agree,
// so it lives here, with no dependencies.
//
// Layout ("hash and displace"): the key's 64-bit hash picks a bucket; the bucket's seed, chosen by
// the bundler, turns the same hash into the slot. A lookup is one hash and one key comparison.

#include <cstdint>
#include <string_view>

namespace config::asset_hash {

constexpr uint64_t key_hash(std::string_view key) noexcept {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

constexpr uint64_t mix(uint64_t h, uint32_t seed) noexcept {
  uint64_t x = h ^ (static_cast<uint64_t>(seed) * 0x9e3779b97f4a7c15ull);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

constexpr uint64_t bucket_of(uint64_t h, uint64_t buckets) noexcept {
  return h % buckets;
}
constexpr uint64_t slot_of(uint64_t h, uint32_t seed, uint64_t slots) noexcept {
  return mix(h, seed) % slots;
}

}  // namespace config::asset_hash
