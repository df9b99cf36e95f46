#pragma once
// Randomness from the kernel: ids, passwords and nonces the shell makes for the local service.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Fills `out` from getrandom(2); aborts the process when the kernel cannot give randomness, since no
// caller could go on safely without it.
void random_bytes(std::span<std::byte> out);
std::uint64_t random_u64();

// A random (version 4) UUID in lower-case hyphenated form.
std::string uuid_v4();

// Reads a UUID in any of its four text forms: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form,
// that form in braces, or "urn:uuid:" and that form (digits of either case, the prefix too), and
// answers it in the lower-case hyphenated form. None for anything else.
std::optional<std::string> parse_uuid(std::string_view text);

// Lower-case hex of `size` random bytes.
std::string random_hex(std::size_t size);

}  // namespace base
