#include "gateway/proxy_router.hpp"

#include "gateway/model_routes.hpp"
#include "gateway/service_routes.hpp"
#include "gateway/system_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace lyceo_gateway::proxy {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A body given whole (tests), optionally failing after its bytes.
class BytesSource final : public BodySource {
 public:
  BytesSource(std::string bytes, std::optional<BodyReadError> failure)
      : bytes_(std::move(bytes)), failure_(failure) {}
  runtime::Task<std::expected<std::optional<std::string>, BodyReadError>> next(base::SteadyTime) override {
    using R = std::expected<std::optional<std::string>, BodyReadError>;
    if (!sent_ && !bytes_.empty()) {
      sent_ = true;
      co_return R(std::move(bytes_));
    }
    sent_ = true;
    if (failure_)
      co_return R(std::unexpect, *failure_);
    co_return R(std::nullopt);
  }

 private:
  std::string bytes_;
  std::optional<BodyReadError> failure_;
  bool sent_ = false;
};

}  // namespace

Request Request::from_parts(std::string method, std::string target, std::vector<net::Headers::Field> fields,
                            std::string body, std::optional<BodyReadError> failure) {
  Request r;
  r.raw_head = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [name, value] : fields) {
    r.raw_head += name + ": " + value + "\r\n";
    r.headers.add(name, std::string(base::trim(value)));
  }
  r.raw_head += "\r\n";
  r.method = std::move(method);
  r.target = std::move(target);
  if (!body.empty() || failure)
    r.body = std::make_unique<BytesSource>(std::move(body), failure);
  return r;
}

// --- Route table -----------------------------------------------------------------------------------

std::optional<Route> match_route(const ProxyState& st, std::string_view path, std::string_view method) {
  const std::chrono::milliseconds service_deadline =
      std::max<std::chrono::milliseconds>(st.body_timeout, 120s);
  if (path == labels::kSystemProxy)
    return Route{RouteId::system_proxy, labels::kSystemProxy, 4096, 2s};
  if (path.size() >= 9 && path.starts_with("/archive/"))
    return Route{RouteId::archive, labels::kArchive, st.archive_body_limit, service_deadline};
  if (path == labels::kImage)
    return Route{RouteId::image, labels::kImage, st.body_limit, service_deadline};
  if (path == labels::kLatex)
    return Route{RouteId::latex, labels::kLatex, st.latex_body_limit, service_deadline};
  if (path == labels::kCitation)
    return Route{RouteId::citation, labels::kCitation, st.citation_body_limit, service_deadline};
  if (path == labels::kModels && method == "GET")
    return Route{RouteId::models, labels::kModels, st.body_limit, st.body_timeout};
  if (path == labels::kMessages && method == "POST")
    return Route{RouteId::messages, labels::kMessages, st.body_limit, st.body_timeout};
  if (path == labels::kChat && method == "POST")
    return Route{RouteId::chat, labels::kChat, st.body_limit, st.body_timeout};
  return std::nullopt;
}

// --- Local credential ------------------------------------------------------------------------------

bool check_local_credential(const ProxyState& st, const Request& request) {
  return local_credential_matches(request.raw_head, st.bearer.expose(), st.token.expose());
}

// --- Bodies ----------------------------------------------------------------------------------------

std::optional<std::uint64_t> declared_length(const net::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value)
    return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10)
      return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<RouteOutcome> check_declared_length(const Request& request, std::uint64_t limit,
                                                  std::string_view route) {
  auto n = declared_length(request.headers);
  if (n && *n > limit) {
    if (request.body)
      request.body->end_connection();
    return error_reply(route, errors::kTooLarge);
  }
  return std::nullopt;
}

std::expected<std::uint64_t, RouteOutcome> admit_session_post(ProxyState& s, const Request& request,
                                                              std::string_view label, bool served,
                                                              std::uint64_t body_limit) {
  if (!served || request.method != "POST" || request.target.find('?') != std::string::npos)
    return std::unexpected(error_reply(label, errors::kNoRoute));
  if (!check_local_credential(s, request))
    return std::unexpected(error_reply(label, errors::kLocalAuth));
  if (!is_json_content_type(header_value(request.headers, "content-type")))
    return std::unexpected(error_reply(label, errors::kNotJson));
  std::uint64_t revision = 0;
  {
    auto token = s.session_token();
    if (!token)
      return std::unexpected(error_reply(label, errors::kSessionExpired));
    revision = token->revision;
  }
  if (auto refused = check_declared_length(request, body_limit, label))
    return std::unexpected(std::move(*refused));
  return revision;
}

namespace {

struct InFlight {
  std::atomic<std::uint64_t>& count;
  explicit InFlight(std::atomic<std::uint64_t>& c) : count(c) {
    count.fetch_add(1, std::memory_order_acq_rel);
  }
  ~InFlight() { count.fetch_sub(1, std::memory_order_acq_rel); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The bytes a body holds against the budget; given back when the holder lets go.
struct Reservation {
  std::shared_ptr<BodyBudget> budget;
  std::uint64_t bytes = 0;
  Reservation() = default;
  Reservation(Reservation&& o) noexcept : budget(std::move(o.budget)), bytes(std::exchange(o.bytes, 0)) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation() {
    if (budget && bytes > 0)
      budget->release(bytes);
  }
  bool grow(std::uint64_t more) {
    if (!budget->try_reserve(more))
      return false;
    bytes += more;
    return true;
  }
};

constexpr std::uint64_t kFirstReserve = 64 * 1024;

// The bytes read, with their share of the budget given back when the last reference goes.
// One allocation for both; the bytes go before their share of the budget is given back.
struct HeldBytes {
  HeldBytes(Reservation r, std::string b) : held(std::move(r)), bytes(std::move(b)) {}
  Reservation held;
  std::string bytes;
};
BodyBytes hold_read_bytes(std::string bytes, Reservation held) {
  auto owner = std::make_shared<HeldBytes>(std::move(held), std::move(bytes));
  const std::string* view = &owner->bytes;
  return BodyBytes(std::move(owner), view);
}

const ErrorKind& body_read_failure(BodyReadError e) {
  switch (e) {
    case BodyReadError::too_large:
      return errors::kTooLarge;
    case BodyReadError::timeout:
      return errors::kBodyTooSlow;
    case BodyReadError::io:
      break;
  }
  return errors::kBodyUnreadable;
}

}  // namespace

runtime::Task<std::expected<BodyBytes, RouteOutcome>> read_body(ProxyState& st, Request& request,
                                                                std::string_view route, std::uint64_t limit,
                                                                std::chrono::milliseconds deadline) {
  using R = std::expected<BodyBytes, RouteOutcome>;
  InFlight counted(st.in_flight);
  auto fail = [&](const ErrorKind& e) {
    if (request.body)
      request.body->end_connection();
    return R(std::unexpect, error_reply(route, e));
  };
  const auto declared = declared_length(request.headers);
  if (declared && *declared > limit)
    co_return fail(errors::kTooLarge);
  std::string bytes;
  Reservation held;
  held.budget = st.body_budget;
  if (declared && *declared > 0) {
    if (!held.grow(*declared))
      co_return fail(errors::kTooLarge);
    bytes.reserve(static_cast<std::size_t>(*declared));
  }
  const base::SteadyTime until = SteadyClock::now() + deadline;
  while (request.body) {
    auto piece = co_await request.body->next(until);
    if (!piece)
      co_return fail(body_read_failure(piece.error()));
    if (!*piece)
      break;
    const std::string& data = **piece;
    if (data.size() > limit - bytes.size())
      co_return fail(errors::kTooLarge);
    const std::uint64_t needed = bytes.size() + data.size();
    if (needed > held.bytes) {
      // An undeclared (or under-declared) length grows its share of the budget step by step.
      const std::uint64_t next = std::min<std::uint64_t>(
          limit, std::max<std::uint64_t>(needed, std::max(kFirstReserve, held.bytes * 2)));
      std::uint64_t target = next;
      if (!held.grow(target - held.bytes)) {
        target = needed;  // a tight budget still takes what is needed
        if (!held.grow(target - held.bytes))
          co_return fail(errors::kTooLarge);
      }
      bytes.reserve(static_cast<std::size_t>(target));
    }
    bytes += data;
  }
  co_return R(hold_read_bytes(std::move(bytes), std::move(held)));
}

runtime::Task<std::expected<BodyBytes, RouteOutcome>> read_body(ProxyState& st, Request& request,
                                                                const Route& row) {
  co_return co_await read_body(st, request, row.label, row.body_limit, row.body_deadline);
}

// --- Spooled bodies ---------------------------------------------------------------------------------

std::expected<std::shared_ptr<BodySpool>, std::string> BodySpool::create(const std::filesystem::path& dir) {
  std::error_code ec;
  const std::filesystem::path where = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
  if (where.empty())
    return std::unexpected("there is no temporary folder");
  // A file without a name: nobody can open it by path, and it goes with its descriptor.
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name made exclusively, removed at once.
    std::string pattern = (where / "lyceo-body-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0)
      ::unlink(pattern.c_str());
  }
  if (fd < 0)
    return std::unexpected(std::string("cannot make a temporary file: ") + std::strerror(errno));
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return std::unexpected(std::string("cannot restrict a temporary file: ") + std::strerror(errno));
  }
  return std::shared_ptr<BodySpool>(new BodySpool(fd));
}

BodySpool::~BodySpool() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool BodySpool::append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<std::string, std::string> BodySpool::read_at(std::uint64_t offset, std::size_t n) const {
  if (offset >= size_)
    return std::string();
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return std::unexpected("the spooled body could not be read back");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

namespace {

constexpr std::size_t kSpoolPiece = 64 * 1024;

class SpooledBody final : public net::RequestBodySource {
 public:
  SpooledBody(std::shared_ptr<ProxyState> state, std::shared_ptr<BodySpool> spool)
      : state_(std::move(state)), budget_(state_->body_budget), spool_(std::move(spool)) {}
  ~SpooledBody() override { release(); }

  runtime::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    using R = std::expected<std::optional<std::string>, std::string>;
    release();  // the piece handed over last has been written by now
    auto piece = spool_->read_at(offset_, kSpoolPiece);
    if (!piece)
      co_return R(std::unexpect, std::move(piece.error()));
    if (piece->empty())
      co_return R(std::nullopt);
    if (!budget_->try_reserve(piece->size()))
      co_return R(std::unexpect, "over the body budget");
    held_ = piece->size();
    offset_ += piece->size();
    co_return R(std::move(*piece));
  }

 private:
  void release() noexcept {
    if (held_ > 0)
      budget_->release(std::exchange(held_, 0));
  }
  std::shared_ptr<ProxyState> state_;
  std::shared_ptr<BodyBudget> budget_;
  std::shared_ptr<BodySpool> spool_;
  std::uint64_t offset_ = 0, held_ = 0;
};

}  // namespace

std::shared_ptr<net::RequestBodySource> spooled_body(std::shared_ptr<ProxyState> state,
                                                     std::shared_ptr<BodySpool> spool) {
  return std::make_shared<SpooledBody>(std::move(state), std::move(spool));
}

// --- Streamed uploads -------------------------------------------------------------------------------

StreamedUpload::StreamedUpload(std::shared_ptr<ProxyState> state, std::unique_ptr<BodySource> source,
                               std::string first, std::uint64_t first_held, std::uint64_t limit,
                               base::SteadyTime until, std::optional<std::uint64_t> length)
    : state_(std::move(state)),
      budget_(state_->body_budget),
      source_(std::move(source)),
      first_(std::move(first)),
      held_(first_held),
      limit_(limit),
      read_(first_.size()),
      until_(until),
      length_(length) {
  state_->in_flight.fetch_add(1, std::memory_order_acq_rel);
}

StreamedUpload::~StreamedUpload() {
  release_held();
  state_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

void StreamedUpload::release_held() noexcept {
  if (held_ > 0)
    budget_->release(std::exchange(held_, 0));
}

runtime::Task<std::expected<std::optional<std::string>, std::string>> StreamedUpload::next() {
  using R = std::expected<std::optional<std::string>, std::string>;
  // The piece handed over last has been written by now.
  release_held();
  if (closed_.load(std::memory_order_acquire) || diverted_.load(std::memory_order_acquire) || failure_ ||
      !source_)
    co_return R(std::unexpect, "the upload was stopped");
  if (!first_.empty()) {
    std::string piece = std::move(first_);
    first_.clear();
    if (!budget_->try_reserve(piece.size())) {
      failure_ = &errors::kTooLarge;
      co_return R(std::unexpect, "over the body budget");
    }
    held_ = piece.size();
    co_return R(kept(std::move(piece)));
  }
  if (ended_.load(std::memory_order_acquire))
    co_return R(std::nullopt);
  reading_.store(true, std::memory_order_release);
  struct Done {
    StreamedUpload& u;
    ~Done() {
      u.reading_.store(false, std::memory_order_release);
      u.idle_.notify_all();
    }
  } done{*this};
  auto piece = co_await source_->next(until_);
  if (!piece) {
    failure_ = &body_read_failure(piece.error());
    co_return R(std::unexpect, std::string(failure_->message));
  }
  if (!*piece) {
    if (complete_check_ && !length_)
      if (const ErrorKind* refused = complete_check_()) {
        failure_ = refused;
        co_return R(std::unexpect, std::string(refused->message));
      }
    ended_.store(true, std::memory_order_release);
    co_return R(std::nullopt);
  }
  std::string& data = **piece;
  if (data.size() > limit_ - read_ || !budget_->try_reserve(data.size())) {
    failure_ = &errors::kTooLarge;
    co_return R(std::unexpect, std::string(failure_->message));
  }
  // With a declared length the last piece completes the request: the check comes before it.
  if (complete_check_ && length_ && read_ + data.size() >= *length_)
    if (const ErrorKind* refused = complete_check_()) {
      budget_->release(data.size());
      failure_ = refused;
      co_return R(std::unexpect, std::string(refused->message));
    }
  read_ += data.size();
  held_ = data.size();
  co_return R(kept(std::move(data)));
}

std::string StreamedUpload::kept(std::string piece) {
  if (spool_ && !spool_->append(piece))
    spool_.reset();
  return piece;
}

runtime::Task<std::shared_ptr<BodySpool>> StreamedUpload::read_rest() {
  diverted_.store(true, std::memory_order_release);
  co_await idle_.wait_until([this] { return !reading_.load(std::memory_order_acquire); });
  release_held();
  if (!spool_ || failure_ || closed_.load(std::memory_order_acquire) || !source_)
    co_return nullptr;
  if (!first_.empty()) {  // the transfer stopped before it took the part read ahead
    if (!spool_->append(first_)) {
      spool_.reset();
      co_return nullptr;
    }
    first_.clear();
  }
  while (!ended_.load(std::memory_order_acquire)) {
    auto piece = co_await source_->next(until_);
    if (!piece) {
      failure_ = &body_read_failure(piece.error());
      co_return nullptr;
    }
    if (!*piece) {
      if (complete_check_ && !length_)
        if (const ErrorKind* refused = complete_check_()) {
          failure_ = refused;
          co_return nullptr;
        }
      ended_.store(true, std::memory_order_release);
      break;
    }
    const std::string& data = **piece;
    if (data.size() > limit_ - read_ || !budget_->try_reserve(data.size())) {
      failure_ = &errors::kTooLarge;
      co_return nullptr;
    }
    if (complete_check_ && length_ && read_ + data.size() >= *length_)
      if (const ErrorKind* refused = complete_check_()) {
        budget_->release(data.size());
        failure_ = refused;
        co_return nullptr;
      }
    read_ += data.size();
    const bool written = spool_->append(data);
    budget_->release(data.size());
    if (!written) {
      spool_.reset();
      co_return nullptr;
    }
  }
  co_return spool_;
}

runtime::Task<void> StreamedUpload::finish() {
  closed_.store(true, std::memory_order_release);
  co_await idle_.wait_until([this] { return !reading_.load(std::memory_order_acquire); });
  if (source_) {
    // A body left unread (or cut) leaves the connection unfit for another request.
    if (!ended_.load(std::memory_order_acquire))
      source_->end_connection();
    source_.reset();
  }
  first_.clear();
}

std::optional<std::uint64_t> Upload::size() const {
  if (streamed)
    return streamed->length();
  return whole ? whole->size() : 0;
}

void Upload::attach(net::Request& out) const {
  if (streamed) {
    out.body_source = streamed;
    out.body_length = streamed->length();
  } else {
    out.body = whole;
  }
}

runtime::Task<void> Upload::finish() {
  if (streamed)
    co_await streamed->finish();
}

runtime::Task<std::expected<Upload, RouteOutcome>> read_upload(std::shared_ptr<ProxyState> state,
                                                               Request& request, std::string_view route,
                                                               std::uint64_t limit,
                                                               std::chrono::milliseconds deadline) {
  using R = std::expected<Upload, RouteOutcome>;
  ProxyState& st = *state;
  const auto declared = declared_length(request.headers);
  const std::uint64_t keep = st.resend_body_limit;
  const bool stream_now = request.body && declared && *declared > keep && *declared <= limit;
  const bool maybe_stream = request.body && !declared && limit > keep;
  if (!stream_now && !maybe_stream) {
    auto whole = co_await read_body(st, request, route, limit, deadline);
    if (!whole)
      co_return R(std::unexpect, std::move(whole.error()));
    co_return Upload{std::move(*whole), nullptr};
  }
  const base::SteadyTime until = SteadyClock::now() + deadline;
  if (stream_now)
    co_return Upload{nullptr, std::make_shared<StreamedUpload>(state, std::move(request.body), std::string(),
                                                               0, limit, until, declared)};
  // A chunked body: held while it fits in the resend size, relayed from there on.
  InFlight counted(st.in_flight);
  auto fail = [&](const ErrorKind& e) {
    request.body->end_connection();
    return R(std::unexpect, error_reply(route, e));
  };
  std::string bytes;
  Reservation held;
  held.budget = st.body_budget;
  for (;;) {
    auto piece = co_await request.body->next(until);
    if (!piece)
      co_return fail(body_read_failure(piece.error()));
    if (!*piece)
      co_return Upload{hold_read_bytes(std::move(bytes), std::move(held)), nullptr};
    if ((*piece)->size() > limit - bytes.size() || !held.grow((*piece)->size()))
      co_return fail(errors::kTooLarge);
    bytes += **piece;
    if (bytes.size() > keep) {
      const std::uint64_t taken = std::exchange(held.bytes, 0);
      co_return Upload{
          nullptr, std::make_shared<StreamedUpload>(state, std::move(request.body), std::move(bytes), taken,
                                                    limit, until, std::nullopt)};
    }
  }
}

// --- Admission and dispatch -----------------------------------------------------------------------

namespace {

runtime::Task<RouteOutcome> ready_outcome(RouteOutcome outcome) {
  co_return outcome;
}

// The handler is copied here, so that it lives until its task ends whatever becomes of the record's.
runtime::Task<RouteOutcome> run_override(RouteHandler handler, std::shared_ptr<ProxyState> state, Route row,
                                         Request request) {
  co_return co_await handler(std::move(state), row, std::move(request));
}

}  // namespace

// Neither this nor `dispatch` is a coroutine: each hands over the task of the step it picks, so the
// steps of a request take no coroutine frame of their own here.
runtime::Task<RouteOutcome> route_request(std::shared_ptr<ProxyState> state, Request request) {
  // A request refused before its route looks at the local credential keeps its connection only
  // when it carries the credential.
  auto refusal = [&](const ErrorKind& kind) {
    RouteOutcome out = error_reply(labels::kNone, kind);
    out.close_connection = !check_local_credential(*state, request);
    return ready_outcome(std::move(out));
  };
  if (auto refused = admission_refusal(request.raw_head, request.target, request.headers, state->host))
    return refusal(*refused == Refusal::address ? errors::kAddressRefused : errors::kBrowserRefused);
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  auto row = match_route(*state, path, request.method);
  if (!row)
    return refusal(errors::kNoRoute);
  if (state->route_override) {
    RouteHandler handler = state->route_override;
    return run_override(std::move(handler), std::move(state), *row, std::move(request));
  }
  return dispatch(std::move(state), *row, std::move(request));
}

// Each row's handler.
runtime::Task<RouteOutcome> dispatch(std::shared_ptr<ProxyState> state, Route row, Request request) {
  switch (row.id) {
    case RouteId::system_proxy:
      return system_proxy_route(std::move(state), row, std::move(request));
    case RouteId::archive:
      return archive_route(std::move(state), row, std::move(request));
    case RouteId::image:
      return image_route(std::move(state), row, std::move(request));
    case RouteId::latex:
    case RouteId::citation:
      return service_route(std::move(state), row, std::move(request));
    case RouteId::models:
    case RouteId::messages:
    case RouteId::chat:
      return model_route(std::move(state), row, std::move(request));
  }
  return ready_outcome(error_reply(row.label, errors::kNoRoute));
}

}  // namespace lyceo_gateway::proxy
