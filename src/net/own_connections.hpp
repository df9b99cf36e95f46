#pragma once
// A client whose requests go over its own kept HTTP/1.1 connections (TCP or TLS on the caller's
// event loop) instead of through curl, wherever that covers them: no redirects followed, no proxy in
// use (none, or none named in the environment when the client is built), and no HTTP/2 asked for
// without negotiation; every other request of the client goes through curl as usual. A request on a
// kept connection then costs a fraction of the work and of the system calls (one look at the socket
// before it, one read per TLS record). A kept connection on which the server sent anything while it
// was idle, or which it closed, is never used again: those bytes are nobody's reply. HTTP/2 is never
// offered on these connections. Everything else about a request and its reply (headers, deadlines,
// back-pressure, errors) is as `Client` describes.
//
// For a client that sends many requests to one origin, as the loopback proxy does to the gateway.

#include <expected>

#include "net/error.hpp"
#include "net/http_client.hpp"

namespace net {

struct OwnConnectionOptions {
  // Every caller that sends on a bare executor (not a strand) sends from an event loop of one
  // thread: its transfers then run on that executor as they are. Otherwise each transfer gets a
  // strand of its own, so that an abort from another thread cannot run beside it.
  bool one_thread_callers = false;
};

std::expected<Client, Error> build_with_own_connections(ClientOptions options, OwnConnectionOptions own = {});

}  // namespace net
