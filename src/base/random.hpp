#pragma once
// Randomness from the kernel: ids, passwords and nonces the shell makes for the local service.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace base {

// Fills `out` from getrandom(2); aborts the process when the kernel cannot give randomness, since no
// caller could go on safely without it.
void random_bytes(std::span<std::byte> out);
std::uint64_t random_u64();

// A random (version 4) UUID in lower-case hyphenated form.
std::string uuid_v4();

// Lower-case hex of `size` random bytes.
std::string random_hex(std::size_t size);

}  // namespace base
