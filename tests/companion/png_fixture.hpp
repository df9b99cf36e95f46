#pragma once
// Pet images built chunk by chunk: the signature, a header of the given size, any further chunks, an
// image-data chunk and the end chunk. CRCs are left zero, since the pet check never reads them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"

namespace pettest {

inline void be32(std::string& out, std::uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

inline std::string chunk(std::string_view type, std::string_view data = {}) {
  std::string out;
  be32(out, std::uint32_t(data.size()));
  out += type;
  out += data;
  be32(out, 0);
  return out;
}

inline std::string header(std::uint32_t width, std::uint32_t height) {
  std::string data;
  be32(data, width);
  be32(data, height);
  data += std::string("\x08\x06\x00\x00\x00", 5);
  return chunk("IHDR", data);
}

struct Png {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::vector<std::string> before_data;  // chunks between the header and the image data
  bool data = true;
  bool end = true;
  std::string trailing;

  std::string bytes() const {
    std::string out = "\x89PNG\r\n\x1a\n";
    out += header(width, height);
    for (const auto& c : before_data)
      out += c;
    if (data)
      out += chunk("IDAT");
    if (end)
      out += chunk("IEND");
    return out + trailing;
  }
  std::string url() const { return data_url(bytes()); }
  static std::string data_url(std::string_view bytes) {
    return "data:image/png;base64," + base::base64_encode(bytes);
  }
};

}  // namespace pettest
