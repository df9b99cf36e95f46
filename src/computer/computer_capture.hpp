#pragma once
// The capture helper's result: the one JSON object that it prints on its standard output.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "wire/wire.hpp"

namespace computer::capture {

// Every key may be left out; undeclared keys are ignored, a repeated one is refused. Not exported.
struct Observation {
  std::optional<std::string> image;  // base64 of a PNG file
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> text;  // one distinct accessible text per line
  std::optional<std::string> text_error;
  bool truncated = false;
  std::optional<std::string> error;  // a failed capture; the other keys then carry nothing
};
BOOST_DESCRIBE_STRUCT(Observation, (), (image, width, height, text, text_error, truncated, error))
constexpr wire::Record wire_traits(const Observation*) {
  return {.name = "Observation", .rename_all = base::CaseRule::camel, .default_all = true};
}

}  // namespace computer::capture
