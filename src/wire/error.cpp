#include "wire/error.hpp"

#include <cstdio>

#include <boost/json/value.hpp>

#include "wire/json.hpp"

namespace wire::errors {

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(unexpected).append(", expected ").append(expected);
  return s;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(unexpected).append(", expected ").append(expected);
  return s;
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  std::string s = "invalid length ";
  s.append(std::to_string(len)).append(", expected ").append(expected);
  return s;
}

std::string missing_field(std::string_view key) {
  std::string s = "missing field `";
  s.append(key).append("`");
  return s;
}

std::string duplicate_field(std::string_view key) {
  std::string s = "duplicate field `";
  s.append(key).append("`");
  return s;
}

std::string one_of(std::span<const std::string> names, std::string_view none_text) {
  std::string s;
  switch (names.size()) {
    case 0:
      s = none_text;
      break;
    case 1:
      s.append("`").append(names[0]).append("`");
      break;
    case 2:
      s.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
      break;
    default:
      s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i)
          s.append(", ");
        s.append("`").append(names[i]).append("`");
      }
  }
  return s;
}

std::string unknown_field(std::string_view key, std::span<const std::string> expected) {
  std::string s = "unknown field `";
  s.append(key).append("`, expected ").append(one_of(expected, "there are no fields"));
  return s;
}

std::string unknown_variant(std::string_view name, std::span<const std::string> expected) {
  std::string s = "unknown variant `";
  s.append(name).append("`, expected ").append(one_of(expected, "there are no variants"));
  return s;
}

std::string describe_string(std::string_view text) {
  std::string s = "string \"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case 0:
        s += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  s += '"';
  return s;
}

std::string describe_integer(long long v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string describe_unsigned(unsigned long long v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string describe_float(double v) {
  return "floating point `" + format_double(v) + "`";
}

std::string describe(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return describe_integer(v.get_int64());
    case boost::json::kind::uint64:
      return describe_unsigned(v.get_uint64());
    case boost::json::kind::double_:
      return describe_float(v.get_double());
    case boost::json::kind::string:
      return describe_string(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "null";
}

std::string invalid_args(std::string_view argument, std::string_view command, std::string_view error) {
  std::string s = "invalid args `";
  s.append(argument).append("` for command `").append(command).append("`: ").append(error);
  return s;
}

std::string missing_argument(std::string_view command, std::string_view argument) {
  std::string s = "command ";
  s.append(command).append(" missing required key ").append(argument);
  return s;
}

std::string bytes_payload(std::string_view command, std::string_view argument) {
  std::string s = "command ";
  s.append(command).append(" expected a value for key ").append(argument);
  s.append(" but the IPC call used a bytes payload");
  return s;
}

}  // namespace wire::errors
