#pragma once
// Errors of the HTTP client. Callers classify failures by walking a chain of causes (a time-out
// anywhere, a failed connection, an operating-system I/O error with its kind and code), so every
// error keeps that chain, outermost cause first, together with the phase it happened in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Standard classification of operating-system I/O errors.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

std::string_view io_kind_name(IoKind kind) noexcept;
IoKind io_kind_from_errno(int code) noexcept;
// "Connection refused (os error 111)".
std::string io_error_text(int code);

// The client's own cause messages.
inline constexpr std::string_view kMsgTimedOut = "operation timed out";
inline constexpr std::string_view kMsgTcpConnect = "tcp connect error";
inline constexpr std::string_view kMsgConnection = "connection error";
inline constexpr std::string_view kMsgBodyRead = "error reading a body from connection";
inline constexpr std::string_view kMsgClosedEarly = "connection closed before message completed";
inline constexpr std::string_view kMsgShortBody = "end of file before message length reached";
inline constexpr std::string_view kMsgUnexpectedEof = "unexpected end of file";
inline constexpr std::string_view kMsgIncomplete = "incomplete message";

struct ErrorCause {
  std::string message;
  bool timeout = false;           // the client's time limit or an HTTP-layer time-out
  bool connect = false;           // the connection could not be established
  std::optional<IoKind> io_kind;  // set when this cause is an operating-system I/O error
  std::optional<int> os_code;

  static ErrorCause io(int code);
  static ErrorCause text(std::string_view message) { return ErrorCause{std::string(message)}; }
};

enum class ErrorKind {
  builder,    // the request could not be built (bad URL, bad header)
  connect,    // resolving, connecting, proxy or TLS handshake failed
  timeout,    // a connect or whole-request time limit elapsed
  request,    // sending the request or reading the reply head failed
  body,       // reading the reply body failed
  too_large,  // the reply body went over the caller's limit
  redirect,   // a redirect was refused or there were too many
  cancelled,  // the caller abandoned the request
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message, std::vector<ErrorCause> causes = {}, bool head_received = false)
      : kind_(kind),
        message_(std::move(message)),
        causes_(std::move(causes)),
        head_received_(head_received) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The client's own message ("error sending request", "error reading response body", ...).
  const std::string& message() const noexcept { return message_; }
  // Direct cause first, innermost last.
  const std::vector<ErrorCause>& causes() const noexcept { return causes_; }
  // Whether the response head had arrived when the failure happened (the reply phase).
  bool head_received() const noexcept { return head_received_; }

  bool is_timeout() const noexcept;
  // `is_timeout`, or an operating-system time-out among the causes.
  bool timed_out_anywhere() const noexcept;
  bool is_connect() const noexcept;
  // The first cause that is an operating-system I/O error.
  const ErrorCause* io_cause() const noexcept;
  // The text of the innermost cause, or the message when there is none.
  std::string_view innermost_text() const noexcept;
  // "message: cause: cause" for logs.
  std::string to_string() const;

 private:
  ErrorKind kind_ = ErrorKind::request;
  std::string message_;
  std::vector<ErrorCause> causes_;
  bool head_received_ = false;
};

}  // namespace net
