#pragma once
// Exempts loopback and the maker's hosts from any HTTP proxy named in the environment. Runs first in
// main, before any thread exists: setenv is not thread-safe, and nothing later may call it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace startup {

// Loopback, the web application's host, the model gateway's host, the model catalogue's host and
// its dotted form, in that order (the last four are build settings).
std::vector<std::string> bypass_hosts();

// The cleaned form of a comma-separated host list with every missing host appended: entries trimmed
// of Unicode white space, empty ones dropped, hosts compared whole and ignoring ASCII case. Text
// that is not valid UTF-8 counts as empty.
std::string merged_no_proxy(std::string_view current, std::span<const std::string> hosts);

// Rewrites the variable `name` with `merged_no_proxy`, also when nothing was missing. Stops the
// process when the system refuses the value.
void merge_no_proxy(const char* name, std::span<const std::string> hosts);

// Both spellings, "NO_PROXY" first; on this platform they are two separate variables.
void merge_proxy_bypass();

}  // namespace startup
