#include "net/error.hpp"

#include <cerrno>
#include <cstring>

namespace net {

std::string_view io_kind_name(IoKind k) noexcept {
  switch (k) {
    case IoKind::NotFound:
      return "NotFound";
    case IoKind::PermissionDenied:
      return "PermissionDenied";
    case IoKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoKind::ConnectionReset:
      return "ConnectionReset";
    case IoKind::HostUnreachable:
      return "HostUnreachable";
    case IoKind::NetworkUnreachable:
      return "NetworkUnreachable";
    case IoKind::ConnectionAborted:
      return "ConnectionAborted";
    case IoKind::NotConnected:
      return "NotConnected";
    case IoKind::AddrInUse:
      return "AddrInUse";
    case IoKind::AddrNotAvailable:
      return "AddrNotAvailable";
    case IoKind::NetworkDown:
      return "NetworkDown";
    case IoKind::BrokenPipe:
      return "BrokenPipe";
    case IoKind::AlreadyExists:
      return "AlreadyExists";
    case IoKind::WouldBlock:
      return "WouldBlock";
    case IoKind::NotADirectory:
      return "NotADirectory";
    case IoKind::IsADirectory:
      return "IsADirectory";
    case IoKind::DirectoryNotEmpty:
      return "DirectoryNotEmpty";
    case IoKind::ReadOnlyFilesystem:
      return "ReadOnlyFilesystem";
    case IoKind::FilesystemLoop:
      return "FilesystemLoop";
    case IoKind::StaleNetworkFileHandle:
      return "StaleNetworkFileHandle";
    case IoKind::InvalidInput:
      return "InvalidInput";
    case IoKind::InvalidData:
      return "InvalidData";
    case IoKind::TimedOut:
      return "TimedOut";
    case IoKind::WriteZero:
      return "WriteZero";
    case IoKind::StorageFull:
      return "StorageFull";
    case IoKind::NotSeekable:
      return "NotSeekable";
    case IoKind::QuotaExceeded:
      return "QuotaExceeded";
    case IoKind::FileTooLarge:
      return "FileTooLarge";
    case IoKind::ResourceBusy:
      return "ResourceBusy";
    case IoKind::ExecutableFileBusy:
      return "ExecutableFileBusy";
    case IoKind::Deadlock:
      return "Deadlock";
    case IoKind::CrossesDevices:
      return "CrossesDevices";
    case IoKind::TooManyLinks:
      return "TooManyLinks";
    case IoKind::InvalidFilename:
      return "InvalidFilename";
    case IoKind::ArgumentListTooLong:
      return "ArgumentListTooLong";
    case IoKind::Interrupted:
      return "Interrupted";
    case IoKind::Unsupported:
      return "Unsupported";
    case IoKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoKind::OutOfMemory:
      return "OutOfMemory";
    case IoKind::InProgress:
      return "InProgress";
    case IoKind::Other:
      return "Other";
    case IoKind::Uncategorized:
      return "Uncategorized";
  }
  return "Uncategorized";
}

IoKind io_kind_from_errno(int code) noexcept {
  switch (code) {
    case E2BIG:
      return IoKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoKind::AddrNotAvailable;
    case EBUSY:
      return IoKind::ResourceBusy;
    case ECONNABORTED:
      return IoKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoKind::ConnectionRefused;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EDEADLK:
      return IoKind::Deadlock;
    case EDQUOT:
      return IoKind::QuotaExceeded;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EFBIG:
      return IoKind::FileTooLarge;
    case EHOSTUNREACH:
      return IoKind::HostUnreachable;
    case EINTR:
      return IoKind::Interrupted;
    case EINVAL:
      return IoKind::InvalidInput;
    case EISDIR:
      return IoKind::IsADirectory;
    case ELOOP:
      return IoKind::FilesystemLoop;
    case ENOENT:
      return IoKind::NotFound;
    case ENOMEM:
      return IoKind::OutOfMemory;
    case ENOSPC:
      return IoKind::StorageFull;
    case ENOSYS:
      return IoKind::Unsupported;
    case EMLINK:
      return IoKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoKind::InvalidFilename;
    case ENETDOWN:
      return IoKind::NetworkDown;
    case ENETUNREACH:
      return IoKind::NetworkUnreachable;
    case ENOTCONN:
      return IoKind::NotConnected;
    case ENOTDIR:
      return IoKind::NotADirectory;
    case ENOTEMPTY:
      return IoKind::DirectoryNotEmpty;
    case EPIPE:
      return IoKind::BrokenPipe;
    case EROFS:
      return IoKind::ReadOnlyFilesystem;
    case ESPIPE:
      return IoKind::NotSeekable;
    case ESTALE:
      return IoKind::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ETXTBSY:
      return IoKind::ExecutableFileBusy;
    case EXDEV:
      return IoKind::CrossesDevices;
    case EINPROGRESS:
      return IoKind::InProgress;
    case EPERM:
    case EACCES:
      return IoKind::PermissionDenied;
    case EAGAIN:
      return IoKind::WouldBlock;
    default:
      return IoKind::Uncategorized;
  }
}

std::string io_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);  // GNU form
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

ErrorCause ErrorCause::io(int code) {
  ErrorCause c;
  c.message = io_error_text(code);
  c.io_kind = io_kind_from_errno(code);
  c.os_code = code;
  c.timeout = (code == ETIMEDOUT);
  return c;
}

bool Error::is_timeout() const noexcept {
  if (kind_ == ErrorKind::timeout)
    return true;
  for (const auto& c : causes_)
    if (c.timeout)
      return true;
  return false;
}

bool Error::timed_out_anywhere() const noexcept {
  if (is_timeout())
    return true;
  for (const auto& c : causes_)
    if (c.io_kind == IoKind::TimedOut)
      return true;
  return false;
}

bool Error::is_connect() const noexcept {
  if (kind_ == ErrorKind::connect)
    return true;
  for (const auto& c : causes_)
    if (c.connect)
      return true;
  return false;
}

const ErrorCause* Error::io_cause() const noexcept {
  for (const auto& c : causes_)
    if (c.io_kind)
      return &c;
  return nullptr;
}

std::string_view Error::innermost_text() const noexcept {
  if (causes_.empty())
    return message_;
  return causes_.back().message;
}

std::string Error::to_string() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c.message;
  }
  return out;
}

}  // namespace net
