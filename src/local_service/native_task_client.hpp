#pragma once
// The client of the owned local service's native task endpoints ("/global/task-confirmation", its
// "/bind" sub-path): the service lists the work it wants the desktop to confirm, the desktop binds the
// service to itself and answers each pending item. Every request carries the service's basic
// authentication and the native task secret in a header of its own.
//
// The client blocks its thread (callers run it on the blocking pool). It speaks through the local
// service client, so it never uses a proxy and never follows a redirect; each request is bounded by 2 s
// and at most 32768 bytes of a reply are read.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "recovery/task_confirmation.hpp"

namespace lib {

inline constexpr std::string_view task_secret_header = "x-brevaro-native-task";
inline constexpr std::string_view confirmation_path = "/global/task-confirmation";
inline constexpr std::string_view bind_suffix = "/bind";
inline constexpr std::size_t max_task_response = 32768;
inline constexpr std::chrono::milliseconds task_request_timeout{2000};

inline constexpr std::string_view invalid_service_text = "Invalid local task service";
inline constexpr std::string_view client_unavailable_text = "Local task client unavailable";
inline constexpr std::string_view service_unavailable_text = "Local task service unavailable";
inline constexpr std::string_view delivery_unavailable_text = "Local task delivery unavailable";
inline constexpr std::string_view confirmation_unavailable_text = "Local task confirmation unavailable";
inline constexpr std::string_view response_unavailable_text = "Local task response unavailable";
inline constexpr std::string_view oversized_response_text = "Oversized local task response";
inline constexpr std::string_view invalid_response_text = "Invalid local task response";

struct LocalTaskClient {
  std::string confirmation_url;  // the base URL text without trailing "/", then confirmation_path
  base::Secret password;         // the service's basic-authentication password
  base::Secret secret;           // the native task secret
  std::chrono::milliseconds timeout = task_request_timeout;
};

// The owned service's own base URL: only the plain loopback form "http://127.0.0.1:PORT" (an
// optional "/" after it), no other host, no default port, no user information, query, fragment or
// other path. The shell sends the native secrets and the gateway token nowhere else.
bool is_owned_loopback_base(std::string_view base_url);

// Accepts only an owned loopback base URL (above). Otherwise "Invalid local task service".
std::expected<LocalTaskClient, std::string> local_task_client(std::string_view base_url,
                                                              const base::Secret& password,
                                                              const base::Secret& secret);

// GET the confirmation URL: the service's start identifier, its binding and the pending items.
std::expected<task_confirmation::TaskStatus, std::string> local_task_confirmation(
    const LocalTaskClient& client);
// POST a binding to the bind URL; the reply's "updated".
std::expected<bool, std::string> local_task_bind(const LocalTaskClient& client,
                                                 const task_confirmation::Binding& binding);
// POST an answer for one pending item; the reply's "updated".
std::expected<bool, std::string> local_task_deliver(const LocalTaskClient& client,
                                                    const task_confirmation::TaskDelivery& delivery);

// The reply of both POSTs: an object with a boolean "updated" (other keys ignored, a repeated key
// refused) or the array form [true] / [false]. "Invalid local task response" otherwise.
std::expected<bool, std::string> read_local_task_response(std::string_view body);

}  // namespace lib
