#pragma once
// The standard reason phrases of HTTP status codes, for texts that name a status to a person.

#include <string_view>

namespace net {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view reason_phrase(int status) noexcept;

}  // namespace net
