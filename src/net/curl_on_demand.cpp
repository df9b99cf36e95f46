// The curl functions this folder calls, each forwarding to libcurl's own, the library opened on the
// first call (see curl_on_demand.hpp).
//
// They are hidden: were they in the program's dynamic symbol table, libcurl's calls to its own
// exported functions would bind to them instead of to the library's.

// The header's type-checking macros would rename the definitions below.
#define CURL_DISABLE_TYPECHECK
#include "net/curl_on_demand.hpp"

#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/late_library.hpp"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <vector>

#define LYCEO_CURL_ON_DEMAND_FUNCTIONS(X) \
  X(curl_global_init)                     \
  X(curl_easy_init)                       \
  X(curl_easy_setopt)                     \
  X(curl_easy_getinfo)                    \
  X(curl_easy_pause)                      \
  X(curl_easy_cleanup)                    \
  X(curl_easy_strerror)                   \
  X(curl_multi_init)                      \
  X(curl_multi_setopt)                    \
  X(curl_multi_add_handle)                \
  X(curl_multi_remove_handle)             \
  X(curl_multi_socket_action)             \
  X(curl_multi_info_read)                 \
  X(curl_multi_cleanup)                   \
  X(curl_share_init)                      \
  X(curl_share_setopt)                    \
  X(curl_share_cleanup)                   \
  X(curl_slist_append)                    \
  X(curl_slist_free_all)

namespace net::detail {

namespace {

struct CurlOnDemandApi {
#define LYCEO_CURL_ON_DEMAND_MEMBER(f) decltype(&::f) f = nullptr;
  LYCEO_CURL_ON_DEMAND_FUNCTIONS(LYCEO_CURL_ON_DEMAND_MEMBER)
#undef LYCEO_CURL_ON_DEMAND_MEMBER
};

struct CurlOnDemandState {
  std::mutex m;
  std::string library = "libcurl.so.4";       // under `m`
  std::optional<std::string> failure;         // under `m`: why `library` cannot be used
  std::atomic<const CurlOnDemandApi*> api{};  // set once, never freed: the library stays open
};

CurlOnDemandState& curl_on_demand_state() {
  static CurlOnDemandState* state = new CurlOnDemandState();  // outlives static teardown
  return *state;
}

// Under the state's lock: the library's functions, set up, or the reason they cannot be had.
const CurlOnDemandApi* open_curl_library(CurlOnDemandState& s) {
  const std::string prefix = "libcurl could not be loaded: ";
  void* lib = ::dlopen(s.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    s.failure = prefix + (why != nullptr ? why : s.library);
    return nullptr;
  }
  auto* api = new CurlOnDemandApi();
  const char* missing = nullptr;
#define LYCEO_CURL_ON_DEMAND_FIND(f)                           \
  api->f = reinterpret_cast<decltype(&::f)>(::dlsym(lib, #f)); \
  if (api->f == nullptr && missing == nullptr)                 \
    missing = #f;
  LYCEO_CURL_ON_DEMAND_FUNCTIONS(LYCEO_CURL_ON_DEMAND_FIND)
#undef LYCEO_CURL_ON_DEMAND_FIND
  if (missing != nullptr) {
    delete api;
    ::dlclose(lib);
    s.failure = prefix + s.library + " has no " + missing;
    return nullptr;
  }
  // Before any other curl call; not thread-safe in curl itself, hence under the lock.
  if (CURLcode rc = api->curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    s.failure = prefix + s.library + " did not start: " + api->curl_easy_strerror(rc);
    delete api;  // the library stays open: it may have started in part
    return nullptr;
  }
  return api;
}

// The library's functions, opened on the first call; null while it cannot be used.
const CurlOnDemandApi* curl_api() {
  CurlOnDemandState& s = curl_on_demand_state();
  if (const auto* api = s.api.load(std::memory_order_acquire))
    return api;
  std::lock_guard lock(s.m);
  if (const auto* api = s.api.load(std::memory_order_relaxed))
    return api;
  if (s.failure)
    return nullptr;
  const auto* api = open_curl_library(s);
  if (api != nullptr)
    s.api.store(api, std::memory_order_release);
  else if (s.failure)
    base::late::report(*s.failure);
  return api;
}

// The variadic setters take one argument, its type given by the option's number (curl's ranges).
using CurlOnDemandCallback = void (*)();

// Reads an easy or multi option's one argument as the type its range gives and hands it to `set`;
// `unknown` for a blob where the handle takes none.
template <class Code, class Set>
Code set_typed_option(Set set, long option, std::va_list* args, bool blobs, Code unknown) {
  if (option < CURLOPTTYPE_OBJECTPOINT)
    return set(va_arg(*args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT)
    return set(va_arg(*args, void*));
  if (option < CURLOPTTYPE_OFF_T)
    return set(va_arg(*args, CurlOnDemandCallback));
  if (option < CURLOPTTYPE_BLOB)
    return set(va_arg(*args, curl_off_t));
  if (blobs)
    return set(va_arg(*args, curl_blob*));
  return unknown;
}

}  // namespace

std::optional<std::string> curl_load_error() {
  if (curl_api() != nullptr)
    return std::nullopt;
  CurlOnDemandState& s = curl_on_demand_state();
  std::lock_guard lock(s.m);
  return s.failure;
}

bool use_curl_library(std::string name) {
  CurlOnDemandState& s = curl_on_demand_state();
  std::lock_guard lock(s.m);
  if (s.api.load(std::memory_order_relaxed) != nullptr)
    return false;
  s.library = std::move(name);
  s.failure.reset();
  return true;
}

}  // namespace net::detail

using net::detail::curl_api;
using net::detail::CurlOnDemandCallback;
using net::detail::set_typed_option;

#define LYCEO_CURL_ON_DEMAND_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

LYCEO_CURL_ON_DEMAND_HIDDEN CURL* curl_easy_init() {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_easy_init() : nullptr;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto* api = curl_api();
  if (api == nullptr)
    return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  const CURLcode rc = set_typed_option([&](auto value) { return api->curl_easy_setopt(curl, option, value); },
                                       option, &args, true, CURLE_BAD_FUNCTION_ARGUMENT);
  va_end(args);
  return rc;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto* api = curl_api();
  if (api == nullptr)
    return CURLE_FAILED_INIT;
  // Every kind of information is written through a pointer the caller passes.
  std::va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return api->curl_easy_getinfo(curl, info, out);
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

LYCEO_CURL_ON_DEMAND_HIDDEN void curl_easy_cleanup(CURL* curl) {
  if (const auto* api = curl_api())
    api->curl_easy_cleanup(curl);
}

LYCEO_CURL_ON_DEMAND_HIDDEN const char* curl_easy_strerror(CURLcode code) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_easy_strerror(code) : "libcurl could not be loaded";
}

// The descriptor numbers open now.
static std::vector<int> open_descriptors() {
  std::vector<int> out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && std::atoi(entry->d_name) != ::dirfd(dir))
        out.push_back(std::atoi(entry->d_name));  // the listing's own descriptor left out
    ::closedir(dir);
  }
  return out;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLM* curl_multi_init() {
  const auto* api = curl_api();
  if (api == nullptr)
    return nullptr;
  // A multi handle makes a socket pair to wake itself with, which this libcurl does not make
  // close-on-exec: it is marked so at once, before a program started later (a page engine's
  // process) could keep it. Only sockets this call opened are touched.
  const std::vector<int> before = open_descriptors();
  CURLM* multi = api->curl_multi_init();
  for (int fd : open_descriptors()) {
    if (std::find(before.begin(), before.end(), fd) != before.end())
      continue;
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode))
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMcode curl_multi_setopt(CURLM* multi_handle, CURLMoption option, ...) {
  const auto* api = curl_api();
  if (api == nullptr)
    return CURLM_INTERNAL_ERROR;
  std::va_list args;
  va_start(args, option);
  const CURLMcode rc =
      set_typed_option([&](auto value) { return api->curl_multi_setopt(multi_handle, option, value); },
                       option, &args, false, CURLM_UNKNOWN_OPTION);
  va_end(args);
  return rc;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMcode curl_multi_add_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_multi_add_handle(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMcode curl_multi_remove_handle(CURLM* multi_handle, CURL* curl_handle) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_multi_remove_handle(multi_handle, curl_handle) : CURLM_INTERNAL_ERROR;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMcode curl_multi_socket_action(CURLM* multi_handle, curl_socket_t s,
                                                               int ev_bitmask, int* running_handles) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_multi_socket_action(multi_handle, s, ev_bitmask, running_handles)
                        : CURLM_INTERNAL_ERROR;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMsg* curl_multi_info_read(CURLM* multi_handle, int* msgs_in_queue) {
  if (const auto* api = curl_api())
    return api->curl_multi_info_read(multi_handle, msgs_in_queue);
  if (msgs_in_queue != nullptr)
    *msgs_in_queue = 0;
  return nullptr;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLMcode curl_multi_cleanup(CURLM* multi_handle) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_multi_cleanup(multi_handle) : CURLM_INTERNAL_ERROR;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLSH* curl_share_init() {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_share_init() : nullptr;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* api = curl_api();
  if (api == nullptr)
    return CURLSHE_NOT_BUILT_IN;
  std::va_list args;
  va_start(args, option);
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = api->curl_share_setopt(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = api->curl_share_setopt(share, option, va_arg(args, CurlOnDemandCallback));
      break;
    case CURLSHOPT_USERDATA:
      rc = api->curl_share_setopt(share, option, va_arg(args, void*));
      break;
    default:
      break;
  }
  va_end(args);
  return rc;
}

LYCEO_CURL_ON_DEMAND_HIDDEN CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_share_cleanup(share) : CURLSHE_INVALID;
}

LYCEO_CURL_ON_DEMAND_HIDDEN curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const auto* api = curl_api();
  return api != nullptr ? api->curl_slist_append(list, data) : nullptr;
}

LYCEO_CURL_ON_DEMAND_HIDDEN void curl_slist_free_all(curl_slist* list) {
  if (const auto* api = curl_api())
    api->curl_slist_free_all(list);
}

}  // extern "C"
