#pragma once
// Channel messages of the facilities, written with their members in the order the message gives them:
// a value handed to the channel as it is would reach the page with its keys sorted by the writer.

#include <string>

#include <boost/json/object.hpp>

#include "wire/json.hpp"

namespace plugins_net {

// `message`'s members in insertion order; values inside them are written by the usual writer.
inline std::string message_text(const boost::json::object& message) {
  std::string out = "{";
  bool first = true;
  for (const auto& member : message) {
    if (!first)
      out += ',';
    first = false;
    wire::append_string(out, member.key());
    out += ':';
    wire::append(out, member.value());
  }
  out += '}';
  return out;
}

}  // namespace plugins_net
