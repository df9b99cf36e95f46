// The reply as its reader sees it: the head, and the body pulled piece by piece from the transfer
// that fills it.

#include "net/http_client.hpp"
#include "net/transfer.hpp"

#include <cstdint>

namespace net {

Response::~Response() {
  abort();
}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    abort();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    version_ = std::move(other.version_);
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
  }
  return *this;
}

void Response::abort() noexcept {
  if (transfer_) {
    transfer_->request_abort();
    transfer_.reset();
  }
}

std::optional<uint64_t> Response::content_length() const {
  auto v = headers_.get("Content-Length");
  if (!v || v->empty())
    return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9')
      return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10)
      return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

runtime::Task<std::expected<std::optional<std::string>, Error>> Response::next_chunk() {
  auto reading = next_chunk_within(std::nullopt);
  auto r = co_await std::move(reading);
  co_return std::move(*r);
}

runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> Response::next_chunk_until(
    std::chrono::steady_clock::time_point deadline) {
  return next_chunk_within(deadline);
}

bool Response::ready() const {
  if (!transfer_)
    return true;
  std::lock_guard lock(transfer_->m);
  return !transfer_->chunks.empty() || transfer_->aborted || transfer_->done;
}

std::optional<std::expected<std::optional<std::string>, Error>> Response::take_at_hand(bool& resume) {
  using R = std::expected<std::optional<std::string>, Error>;
  auto& t = *transfer_;
  if (!t.chunks.empty()) {
    std::string c = std::move(t.chunks.front());
    t.chunks.pop_front();
    t.buffered -= c.size();
    if (t.paused && !t.unpause_requested && t.buffered < t.high_water) {
      t.unpause_requested = true;
      resume = true;
    }
    return R(std::move(c));
  }
  if (t.aborted)
    return R(std::unexpect, Error(ErrorKind::cancelled, "request aborted", {}, true));
  if (t.done) {
    if (t.error)
      return R(std::unexpect, *t.error);
    return R(std::nullopt);
  }
  return std::nullopt;
}

void Response::resume_transfer() {
  if (transfer_->own)
    detail::own_resume(transfer_->own);
  else
    detail::curl_resume(transfer_);
}

std::optional<std::expected<std::optional<std::string>, Error>> Response::try_next_chunk() {
  using R = std::expected<std::optional<std::string>, Error>;
  if (!transfer_)
    return R(std::nullopt);
  bool resume = false;
  std::optional<R> r;
  {
    std::lock_guard lock(transfer_->m);
    r = take_at_hand(resume);
  }
  if (resume)
    resume_transfer();
  return r;
}

runtime::Task<std::optional<std::expected<std::optional<std::string>, Error>>> Response::next_chunk_within(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using R = std::expected<std::optional<std::string>, Error>;
  if (!transfer_)
    co_return R(std::nullopt);
  auto t = transfer_;
  bool resume = false;
  std::optional<R> r = co_await detail::wait_until(
      *t, [&]() -> std::optional<R> { return take_at_hand(resume); }, deadline);
  if (resume && transfer_)
    resume_transfer();
  co_return r;
}

runtime::Task<std::expected<std::string, Error>> Response::read_all(std::size_t limit) {
  auto too_large = [] {
    return Error(ErrorKind::too_large, "response body too large", {ErrorCause::text("body limit exceeded")},
                 true);
  };
  if (auto cl = content_length(); cl && *cl > limit) {
    abort();
    co_return std::unexpected(too_large());
  }
  std::string out;
  for (;;) {
    auto c = co_await next_chunk();
    if (!c)
      co_return std::unexpected(c.error());
    if (!*c)
      break;
    if (out.size() + (*c)->size() > limit) {
      abort();
      co_return std::unexpected(too_large());
    }
    out += **c;
  }
  co_return out;
}

}  // namespace net
