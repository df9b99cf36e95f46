#pragma once

// libcurl is opened on the first curl call rather than linked: it pulls in some two dozen libraries
// (HTTP/2, IDN, SSH, LDAP, Kerberos, a second TLS library, ...) whose loading would otherwise be most of
// the program's start, long before anything is sent. The curl functions this folder calls are defined
// in curl_on_demand.cpp, each forwarding to the library's own; while the library cannot be used they
// return curl's own failure values (a null handle, an error code), never call through a null pointer.

#include <optional>
#include <string>

namespace net::detail {

// Opens and sets up libcurl on the first call: nothing once it is in use, else the reason it cannot
// be ("libcurl could not be loaded: ..."), the same on every later call.
std::optional<std::string> curl_load_error();

// Tests: the library to open instead of "libcurl.so.4", while none is in use yet (false once one is).
// A failed attempt is forgotten, so the next call opens the new name.
bool use_curl_library(std::string name);

}  // namespace net::detail
