// One HTTP/1.1 exchange over the client's own connections: the request written (its body whole, or
// piece by piece from its source), the reply head read, and the body handed to the reader as it
// arrives, with the reader's pace, the deadlines and an abort from the reader's side.

#include "net/own_exchange.hpp"
#include "net/client_state.hpp"
#include "net/own_pool.hpp"
#include "net/reply_head.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace net::detail {

namespace {

// A request body up to this size leaves in the same write (and TLS record) as its head.
constexpr std::size_t kOwnJoinBody = 64 * 1024;
// A body piece up to this size is copied out of the connection's buffer; a larger one takes the
// buffer itself along, without a copy.
constexpr std::size_t kOwnCopyPiece = 4 * 1024;

// Watches the reply head's deadline of an exchange on a connection used by one-thread callers only.
// The connection's one timer stays armed across its requests: a deadline later than the one it is
// armed for needs no arming (the timer re-arms itself when it fires early), so a request costs no
// timer of its own, nor the wake-up that cancelling one makes. When the deadline passes, the
// exchange is told (`head_late`) and the connection closed.
void own_arm_head_watch(const std::shared_ptr<OwnConn>& conn, std::chrono::steady_clock::time_point at) {
  conn->head_watch_at = at;
  conn->head_watch->expires_at(at);
  conn->head_watch->async_wait([weak = std::weak_ptr<OwnConn>(conn), at](boost::system::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || c->head_watch_at != at)
      return;  // cancelled, gone, or armed again since
    c->head_watch_at = std::chrono::steady_clock::time_point::max();
    if (c->head_deadline == std::chrono::steady_clock::time_point::max())
      return;  // no exchange waits for a head
    if (std::chrono::steady_clock::now() < c->head_deadline) {
      own_arm_head_watch(c, c->head_deadline);
      return;
    }
    if (auto ctl = c->head_ctl.lock())
      ctl->head_late = true;
    c->close();
  });
}

void own_watch_head(const std::shared_ptr<OwnConn>& conn, const std::shared_ptr<OwnControl>& ctl,
                    std::chrono::steady_clock::time_point deadline) {
  conn->head_deadline = deadline;
  conn->head_ctl = ctl;
  if (conn->head_watch_at <= deadline)
    return;
  if (!conn->head_watch)
    conn->head_watch.emplace(conn->plain.get_executor());
  own_arm_head_watch(conn, deadline);
}

void own_unwatch_head(OwnConn& conn) {
  conn.head_deadline = std::chrono::steady_clock::time_point::max();
  conn.head_ctl.reset();
}

// A one-off watch of the head deadline, while there is no connection to keep a timer with.
std::shared_ptr<asio::steady_timer> own_head_timer(const asio::any_io_executor& ex,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const std::shared_ptr<OwnControl>& ctl) {
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  timer->async_wait([ctl](boost::system::error_code ec) {
    if (ec)
      return;
    ctl->head_late = true;
    if (auto conn = ctl->conn.lock())
      conn->close();
  });
  return timer;
}

Error own_io_error(ErrorKind kind, const char* msg, std::string_view first,
                   const boost::system::error_code& ec, bool head) {
  std::vector<ErrorCause> c{ErrorCause::text(first)};
  if (ec.category() == boost::system::system_category() && ec.value() != 0)
    c.push_back(ErrorCause::io(ec.value()));
  else
    c.push_back(ErrorCause::text(ec.message()));
  return Error(kind, msg, std::move(c), head);
}

}  // namespace

void own_abort(const std::shared_ptr<OwnControl>& c) {
  asio::post(c->ex, [c] {
    if (auto conn = c->conn.lock())
      conn->close();
    c->resume.try_send(boost::system::error_code{});
  });
}

void own_resume(const std::shared_ptr<OwnControl>& c) {
  c->resume.try_send(boost::system::error_code{});
}

Error own_timeout(bool head) {
  return Error(ErrorKind::timeout, head ? kOwnBodyMsg : kOwnSendMsg,
               {ErrorCause{std::string(kMsgTimedOut), true, false}}, head);
}

namespace {

void own_finish(Transfer& t, std::optional<Error> error) {
  std::lock_guard lock(t.m);
  if (error && !t.aborted)
    t.error = std::move(error);
  t.done = true;
  t.notify();
}

// Hands a piece of the body to the reader. False when the transfer was aborted meanwhile; `full`
// says the reader is now `high_water` bytes behind, so the transfer waits (`own_wait_room`) before
// it reads more.
bool own_hand_over(Transfer& t, std::string piece, bool& full) {
  std::lock_guard lock(t.m);
  if (t.aborted)
    return false;
  if (!piece.empty()) {
    t.buffered += piece.size();
    t.chunks.push_back(std::move(piece));
    t.notify();
  }
  full = t.buffered >= t.high_water;
  if (full)
    t.paused = true;
  return true;
}

// Waits until the reader has taken enough to be under `high_water` again. False when the transfer
// was aborted meanwhile.
runtime::Task<bool> own_wait_room(Transfer& t, OwnControl& ctl) {
  for (;;) {
    co_await ctl.resume.async_receive(own_tok);
    std::lock_guard lock(t.m);
    if (t.aborted)
      co_return false;
    t.unpause_requested = false;
    if (t.buffered < t.high_water) {
      t.paused = false;
      co_return true;
    }
  }
}

// Writes the head and then the body its source gives, each piece once the one before is written
// (the head leaves with the first). A failure to finish with, or none once all is written.
runtime::Task<std::optional<Error>> own_write_streamed(OwnConn& conn, OwnRequest& r, OwnControl& ctl,
                                                       Transfer& t) {
  boost::system::error_code ec;
  const bool chunked = !r.source_length;
  uint64_t sent = 0;
  std::string lead = r.head;  // what goes before the piece: the head, a chunk's size line
  char line[24];
  for (;;) {
    r.source_taken = true;
    auto piece = co_await r.source->next();
    if (t.aborted)
      co_return std::nullopt;
    if (!piece)
      co_return Error(ErrorKind::request, kOwnSendMsg,
                      {ErrorCause::text("request body"), ErrorCause::text(piece.error())});
    const bool end = !*piece;
    const std::string data = end ? std::string() : std::move(**piece);
    sent += data.size();
    if (r.source_length && (sent > *r.source_length || (end && sent != *r.source_length)))
      co_return Error(ErrorKind::request, kOwnSendMsg,
                      {ErrorCause::text("request body"), ErrorCause::text(kMsgBodyLength)});
    if (data.empty() && !end && lead.empty())
      continue;
    std::vector<asio::const_buffer> out;
    if (chunked && !data.empty()) {
      int n = std::snprintf(line, sizeof line, "%zx\r\n", data.size());
      lead.append(line, static_cast<std::size_t>(n));
    }
    out.push_back(asio::buffer(lead));
    if (!data.empty())
      out.push_back(asio::buffer(data));
    const char* tail = chunked ? (data.empty() ? "0\r\n\r\n" : (end ? "\r\n0\r\n\r\n" : "\r\n")) : "";
    if (*tail)
      out.push_back(asio::buffer(tail, std::strlen(tail)));
    if (!co_await conn.write(out, ec)) {
      if (ctl.timed_out)
        co_return own_timeout(false);
      co_return own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false);
    }
    lead.clear();
    if (end)
      co_return std::nullopt;
  }
}

// How a reply body is framed, and how far the reading of it has got: kept across the hand-over from
// the sender's coroutine to the one that reads the rest of the body.
struct OwnBody {
  using Framing = ReplyFraming::Kind;
  Framing framing = Framing::close;
  uint64_t remaining = 0;  // length framing: bytes still to come
  std::optional<uint64_t> length;
  bool keep = false;       // the connection may carry another request after this reply
  ChunkState chunks;       // chunked: how far the parts have been read
  bool wait_room = false;  // the reader is behind: wait for room before reading on
};

// Sends the request on one connection and reads the reply head. The body's framing once the head
// is delivered; none when the transfer has finished (failed, or aborted) or, with `fresh_retry` set,
// when the connection (a kept one) turned out dead before any byte of a reply came, so the caller
// may send the request again on a new one.
runtime::Task<std::optional<OwnBody>> own_exchange_head(std::shared_ptr<Transfer> t,
                                                        std::shared_ptr<OwnControl> ctl, OwnRequest& r,
                                                        std::shared_ptr<OwnConn>& conn, bool reused,
                                                        bool& fresh_retry) {
  using R = std::optional<OwnBody>;
  ctl->conn = conn;
  boost::system::error_code ec;
  if (r.source) {
    if (auto failed = co_await own_write_streamed(*conn, r, *ctl, *t)) {
      conn->close();
      own_finish(*t, std::move(*failed));
      co_return R();
    }
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
  } else {
    std::vector<asio::const_buffer> out;
    std::string joined;
    if (r.body && !r.body->empty() && r.body->size() <= kOwnJoinBody) {
      joined.reserve(r.head.size() + r.body->size());
      joined += r.head;
      joined += *r.body;
      out.push_back(asio::buffer(joined));
    } else {
      out.push_back(asio::buffer(r.head));
      if (r.body && !r.body->empty())
        out.push_back(asio::buffer(*r.body));
    }
    if (!co_await conn->write(out, ec)) {
      if (ctl->timed_out) {
        own_finish(*t, own_timeout(false));
        co_return R();
      }
      if (reused && !r.source_taken && !ctl->head_late) {
        fresh_retry = true;
        co_return R();
      }
      own_finish(*t, own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false));
      co_return R();
    }
  }
  // The head, skipping interim replies.
  std::string& in = conn->inbuf;
  std::optional<ReplyHead> head;
  bool any_byte = false;
  for (;;) {
    if (auto end = reply_head_end(in)) {
      head = parse_reply_head(in, *end);
      if (!head) {
        own_finish(*t, Error(ErrorKind::request, kOwnSendMsg,
                             {ErrorCause::text(kMsgConnection), ErrorCause::text("invalid reply head")}));
        co_return R();
      }
      in.erase(0, *end);
      if (head->status >= 100 && head->status < 200 && head->status != 101)
        continue;  // interim reply
      break;
    }
    if (in.size() > kMaxReplyHead) {
      own_finish(*t, Error(ErrorKind::request, kOwnSendMsg,
                           {ErrorCause::text(kMsgConnection), ErrorCause::text("reply head too large")}));
      co_return R();
    }
    co_await conn->read_onto(ec);
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
    if (ctl->timed_out) {
      own_finish(*t, own_timeout(false));
      co_return R();
    }
    if (ec) {
      const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
      if (!any_byte && reused && !r.source_taken && !ctl->head_late &&
          (eof || ec == asio::error::connection_reset)) {
        fresh_retry = true;
        co_return R();
      }
      if (!any_byte && eof) {
        own_finish(*t, Error(ErrorKind::request, kOwnSendMsg, {ErrorCause::text(kMsgClosedEarly)}));
        co_return R();
      }
      own_finish(*t, own_io_error(ErrorKind::request, kOwnSendMsg, kMsgConnection, ec, false));
      co_return R();
    }
    any_byte = true;
  }
  OwnBody b;
  const ReplyFraming framing = reply_framing(*head, r.head_only);
  b.framing = framing.kind;
  b.length = framing.length;
  b.keep = framing.keep;
  if (b.framing == OwnBody::Framing::length)
    b.remaining = *b.length;
  t->head_arrived(head->status, std::move(head->version), std::move(head->headers));
  co_return b;
}

// Reads the reply body and hands it to the reader, to its end. With `may_wait` false it stops where
// it would wait (for the socket, or for the reader to take what it has) and yields false, `b` saying
// how far it got; else (and whenever the transfer has finished) true.
runtime::Task<bool> own_body(std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
                             std::shared_ptr<OwnControl> ctl, std::shared_ptr<OwnConn> conn, OwnBody& b,
                             bool may_wait) {
  using Framing = OwnBody::Framing;
  boost::system::error_code ec;
  std::string& in = conn->inbuf;
  auto body_failed = [&](const boost::system::error_code& e, bool clean_eof) -> Error {
    if (ctl->timed_out)
      return own_timeout(true);
    if (clean_eof)
      return Error(
          ErrorKind::body, kOwnBodyMsg,
          {ErrorCause::text(kMsgBodyRead), ErrorCause::text(b.length ? kMsgShortBody : kMsgClosedEarly)},
          true);
    return own_io_error(ErrorKind::body, kOwnBodyMsg, kMsgBodyRead, e, true);
  };
  auto finish = [&](std::optional<Error> error) {
    own_finish(*t, std::move(error));
    return true;
  };
  // How the last read ended: the end of the stream or a failure. A read that gathers TLS records
  // may bring bytes and meet the end in the same call (the server's last data and its close_notify
  // in one flight): those bytes are handed over first, and the end judged once none is left.
  boost::system::error_code stream_end;
  auto judge_end = [&] {
    const bool eof = stream_end == asio::error::eof || stream_end == asio::ssl::error::stream_truncated;
    // A body without a length ends only where the server closes on purpose: a plain end of the
    // stream, or over TLS its close_notify. A TLS stream cut without one may have lost its end.
    if (b.framing == Framing::close && stream_end == asio::error::eof && !ctl->timed_out)
      return finish(std::nullopt);
    return finish(body_failed(stream_end, eof));
  };
  // The connection goes back to its pool when its reply ended cleanly with nothing after it, neither
  // read nor waiting in the TLS layer (it would be taken for the next request's reply), and the
  // stream did not end with it.
  auto ended_cleanly = [&] {
    if (b.keep && !stream_end && in.empty() && !conn->record_under_way())
      pool->put(conn);
    return finish(std::nullopt);
  };
  if (b.wait_room) {
    b.wait_room = false;
    if (!co_await own_wait_room(*t, *ctl))
      co_return finish(std::nullopt);
  }
  if (b.framing == Framing::none || (b.framing == Framing::length && b.remaining == 0))
    co_return ended_cleanly();
  if (b.framing == Framing::length || b.framing == Framing::close) {
    for (;;) {
      if (!in.empty()) {
        std::string piece;
        if (b.framing == Framing::length && in.size() > b.remaining) {
          piece = in.substr(0, static_cast<std::size_t>(b.remaining));
          in.erase(0, static_cast<std::size_t>(b.remaining));
        } else if (in.size() <= kOwnCopyPiece) {
          piece = in;  // a short body: the connection keeps its buffer for the next reply
          in.clear();
        } else {
          piece = std::move(in);
          in.clear();
        }
        b.remaining -= std::min<uint64_t>(b.remaining, piece.size());
        bool full = false;
        if (!own_hand_over(*t, std::move(piece), full))
          co_return finish(std::nullopt);
        const bool complete = b.framing == Framing::length && b.remaining == 0;
        if (full && !(complete && !may_wait)) {
          if (!may_wait) {
            b.wait_room = true;
            co_return false;
          }
          if (!co_await own_wait_room(*t, *ctl))
            co_return finish(std::nullopt);
        }
        if (complete)
          co_return ended_cleanly();
      }
      if (stream_end)
        co_return judge_end();
      if (!may_wait)
        co_return false;
      co_await conn->read_onto(ec, true);
      if (t->aborted)
        co_return finish(std::nullopt);
      stream_end = ec;
    }
  }
  // Chunked: the data of every complete part at hand goes to the reader as one piece.
  for (;;) {
    std::string piece;
    const ChunkStep step = take_chunks(in, b.chunks, piece);
    const bool ended = step == ChunkStep::ended;
    if (step == ChunkStep::broken)
      co_return finish(Error(ErrorKind::body, kOwnBodyMsg,
                             {ErrorCause::text(kMsgBodyRead), ErrorCause::text("invalid chunk framing")},
                             true));
    if (!piece.empty()) {
      bool full = false;
      if (!own_hand_over(*t, std::move(piece), full))
        co_return finish(std::nullopt);
      if (full && !(ended && !may_wait)) {
        if (!may_wait) {
          b.wait_room = true;
          co_return false;
        }
        if (!co_await own_wait_room(*t, *ctl))
          co_return finish(std::nullopt);
      }
    }
    if (ended)
      co_return ended_cleanly();
    if (in.size() > kMaxReplyHead && !b.chunks.in_data)
      co_return finish(Error(ErrorKind::body, kOwnBodyMsg,
                             {ErrorCause::text(kMsgBodyRead), ErrorCause::text("invalid chunk framing")},
                             true));
    if (stream_end)
      co_return judge_end();
    if (!may_wait)
      co_return false;
    co_await conn->read_onto(ec, true);
    if (t->aborted)
      co_return finish(std::nullopt);
    stream_end = ec;
  }
}

// The whole exchange's time-out: closes the connection in use when it passes.
std::shared_ptr<asio::steady_timer> own_deadline_timer(const asio::any_io_executor& ex, const OwnRequest& r,
                                                       const std::shared_ptr<OwnControl>& ctl) {
  if (!r.deadline)
    return nullptr;
  auto timer = std::make_shared<asio::steady_timer>(ex, *r.deadline);
  timer->async_wait([ctl](boost::system::error_code ec) {
    if (ec)
      return;
    ctl->timed_out = true;
    if (auto conn = ctl->conn.lock())
      conn->close();
    ctl->resume.try_send(boost::system::error_code{});
  });
  return timer;
}

struct CancelTimer {
  std::shared_ptr<asio::steady_timer> timer;
  ~CancelTimer() {
    if (timer)
      timer->cancel();
  }
};

// Up to the reply head, on a kept connection or a fresh one (again on a fresh one when a kept one
// turned out dead): the connection and the body's framing, or none when the transfer has finished.
runtime::Task<std::optional<std::pair<std::shared_ptr<OwnConn>, OwnBody>>> own_until_head(
    std::shared_ptr<ClientState> cs, std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
    std::shared_ptr<OwnControl> ctl, OwnRequest& r,
    std::optional<std::chrono::steady_clock::time_point> watch_head) {
  using R = std::optional<std::pair<std::shared_ptr<OwnConn>, OwnBody>>;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<OwnConn> conn = attempt == 0 ? own_take_live(*pool, r.origin) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      CancelTimer connecting;
      if (watch_head)
        connecting.timer = own_head_timer(co_await asio::this_coro::executor, *watch_head, ctl);
      auto made = co_await own_connect(*cs, r, ctl);
      if (connecting.timer) {
        connecting.timer->cancel();
        connecting.timer.reset();
      }
      if (t->aborted) {
        own_finish(*t, std::nullopt);
        co_return R();
      }
      if (!made) {
        own_finish(*t, made.error());
        co_return R();
      }
      conn = std::move(*made);
    }
    bool fresh_retry = false;
    if (watch_head)
      own_watch_head(conn, ctl, *watch_head);
    auto body = co_await own_exchange_head(t, ctl, r, conn, reused, fresh_retry);
    if (watch_head)
      own_unwatch_head(*conn);
    if (body)
      co_return R(std::in_place, std::move(conn), *body);
    if (!fresh_retry)
      co_return R();
    if (t->aborted) {
      own_finish(*t, std::nullopt);
      co_return R();
    }
  }
  own_finish(*t, Error(ErrorKind::request, kOwnSendMsg, {ErrorCause::text(kMsgClosedEarly)}));
  co_return R();
}

// A whole exchange as a coroutine of its own, beside the caller that waits for its head and body.
runtime::Task<void> own_run(std::shared_ptr<ClientState> cs, std::shared_ptr<OwnPool> pool,
                            std::shared_ptr<Transfer> t, std::shared_ptr<OwnControl> ctl, OwnRequest r) {
  auto ex = co_await asio::this_coro::executor;
  CancelTimer deadline{own_deadline_timer(ex, r, ctl)};
  auto got = co_await own_until_head(cs, pool, t, ctl, r, std::nullopt);
  if (got)
    co_await own_body(pool, t, ctl, std::move(got->first), got->second, true);
}

// The rest of a body whose start the caller's own coroutine read (`own_send_inline`).
runtime::Task<void> own_body_rest(std::shared_ptr<OwnPool> pool, std::shared_ptr<Transfer> t,
                                  std::shared_ptr<OwnControl> ctl, std::shared_ptr<OwnConn> conn, OwnBody b,
                                  std::shared_ptr<asio::steady_timer> deadline) {
  CancelTimer cancel{std::move(deadline)};
  co_await own_body(std::move(pool), std::move(t), std::move(ctl), std::move(conn), b, true);
}

}  // namespace

std::expected<OwnStart, Error> prepare_own(
    const std::shared_ptr<ClientState>& cs, const asio::any_io_executor& ex, const Url& url,
    std::optional<std::chrono::milliseconds> total, const std::string& method,
    const std::shared_ptr<const std::string>& body, const Headers& headers,
    const std::shared_ptr<RequestBodySource>& source, std::optional<uint64_t> source_length) {
  OwnRequest r;
  r.https = url.scheme() == "https";
  r.host = url.host();
  r.port = url.port_or_default().value_or(r.https ? 443 : 80);
  r.origin = url.scheme() + "://" + r.host + ":" + std::to_string(r.port);
  r.body = body;
  r.head_only = method == "HEAD";
  if (total)
    r.deadline = std::chrono::steady_clock::now() + std::max(*total, std::chrono::milliseconds(1));
  std::string path = url.path_and_query();
  if (path.empty())
    path = "/";
  r.head.reserve(256);
  r.head += method;
  r.head += ' ';
  r.head += path;
  r.head += " HTTP/1.1\r\n";
  if (!headers.contains("Host")) {
    r.head += "Host: ";
    r.head += r.host;
    if (url.port())
      r.head += ":" + std::to_string(*url.port());
    r.head += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    for (std::string_view part : {std::string_view(name), std::string_view(value)})
      for (char c : part)
        if (c == '\r' || c == '\n' || c == '\0')
          return std::unexpected(
              Error(ErrorKind::builder, "builder error", {ErrorCause::text("invalid header value")}));
    r.head += name;
    r.head += value.empty() ? ":" : ": ";
    r.head += value;
    r.head += "\r\n";
  }
  if (body && method != "HEAD" && !headers.contains("Content-Length")) {
    r.head += "Content-Length: ";
    r.head += std::to_string(body->size());
    r.head += "\r\n";
  }
  if (source && method != "HEAD") {
    r.source = source;
    r.source_length = source_length;
    if (!source_length)
      r.head += "Transfer-Encoding: chunked\r\n";
    else if (!headers.contains("Content-Length"))
      r.head += "Content-Length: " + std::to_string(*source_length) + "\r\n";
  }
  r.head += "\r\n";
  if (r.head_only)
    r.body.reset();

  auto t = std::make_shared<Transfer>();
  t->body = body;
  t->high_water = std::max<std::size_t>(cs->options.stream_buffer, 1);
  // The transfer, its time-outs and an abort from the reader's side touch the connection one at a
  // time: on the caller's strand, or on one of its own when the caller has none.
  asio::any_io_executor serial = ex;
  if (!cs->own_one_thread_callers && !ex.target<asio::strand<asio::any_io_executor>>())
    serial = asio::make_strand(ex);
  auto ctl = std::make_shared<OwnControl>(serial);
  t->own = ctl;
  auto pool = own_pool_for(*cs, serial);
  const bool in_caller = serial == ex && !r.source;
  return OwnStart{std::move(t), std::move(ctl), std::move(pool), std::move(r), std::move(serial), in_caller};
}

void start_own(const std::shared_ptr<ClientState>& cs, OwnStart s) {
  asio::co_spawn(s.serial, own_run(cs, std::move(s.pool), std::move(s.t), std::move(s.ctl), std::move(s.r)),
                 asio::detached);
}

runtime::Task<bool> own_send_in_caller(std::shared_ptr<ClientState> cs, OwnStart s,
                                       std::optional<std::chrono::steady_clock::time_point> head_deadline) {
  if (head_deadline && std::chrono::steady_clock::now() >= *head_deadline)
    co_return true;
  CancelTimer deadline{own_deadline_timer(s.serial, s.r, s.ctl)};
  // Callers of one thread each share their loop's connections with nobody else: the connection's
  // own timer watches the head. Otherwise one is made for this exchange.
  const bool on_connection = head_deadline && cs->own_one_thread_callers;
  CancelTimer head_timer;
  if (head_deadline && !on_connection)
    head_timer.timer = own_head_timer(s.serial, *head_deadline, s.ctl);
  auto got =
      co_await own_until_head(cs, s.pool, s.t, s.ctl, s.r, on_connection ? head_deadline : std::nullopt);
  if (head_timer.timer) {
    head_timer.timer->cancel();
    head_timer.timer.reset();
  }
  if (!got)
    co_return s.ctl->head_late;
  if (!co_await own_body(s.pool, s.t, s.ctl, got->first, got->second, false))
    asio::co_spawn(s.serial,
                   own_body_rest(std::move(s.pool), std::move(s.t), std::move(s.ctl), std::move(got->first),
                                 got->second, std::move(deadline.timer)),
                   asio::detached);
  co_return false;
}

}  // namespace net::detail
