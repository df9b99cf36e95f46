#include "net/status.hpp"

#include <ostream>  // the Boost header below needs it complete

#include <boost/beast/http/status.hpp>

namespace net {

std::string_view reason_phrase(int status) noexcept {
  namespace http = boost::beast::http;
  if (status < 0 || http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown)
    return {};
  auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  return {phrase.data(), phrase.size()};
}

}  // namespace net
