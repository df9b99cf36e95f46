// Fuzz target: the capture helper's request reader and its text rules. The input is read as a
// request; one that is taken must come back the same when its members are written out and read
// again. Its lines then go through the text collector with small limits, as accessible text from
// another application does: the collected text stays within its UTF-16 budget and never ends inside
// a character, and a cut prefix is a prefix within its units.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "os_x11_capture/capture_rules.hpp"
#include "targets/fuzz_check.hpp"

namespace {

using os::x11_capture::Request;

std::string written(const Request& r) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return "{\"handle\":" + std::to_string(r.handle) + ",\"pid\":" + std::to_string(r.pid) +
         ",\"started\":" + std::to_string(r.started) + ",\"left\":" + std::to_string(r.left) +
         ",\"top\":" + std::to_string(r.top) + ",\"right\":" + std::to_string(r.right) +
         ",\"bottom\":" + std::to_string(r.bottom) + ",\"image\":" + flag(r.image) +
         ",\"text\":" + flag(r.text) + ",\"foreground\":" + flag(r.foreground) + "}";
}

bool same(const Request& a, const Request& b) {
  return a.handle == b.handle && a.pid == b.pid && a.started == b.started && a.left == b.left &&
         a.top == b.top && a.right == b.right && a.bottom == b.bottom && a.image == b.image &&
         a.text == b.text && a.foreground == b.foreground;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto request = os::x11_capture::parse_request(input)) {
    const std::string again_text = written(*request);
    auto again = os::x11_capture::parse_request(again_text);
    if (!again)
      fuzz_check::fail("capture_request", "a taken request, written out, is refused", input, again_text);
    if (!same(*request, *again))
      fuzz_check::fail("capture_request", "a taken request changed when read again", input, again_text);
  }

  os::x11_capture::Limits limits;
  limits.max_text = 64;
  limits.max_value = 24;
  os::x11_capture::TextCollector collector(limits);
  std::string_view rest = input;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t units = line.size() % 9;
    const std::string_view prefix = base::utf16_prefix(line, units);
    if (!line.starts_with(prefix) || base::utf16_length(prefix) > units)
      fuzz_check::fail("capture_request", "a cut is no prefix within its units", input, std::string(prefix));
    collector.append(line);
    if (end == std::string_view::npos)
      break;
    rest.remove_prefix(end + 1);
  }
  if (collector.units() > limits.max_text)
    fuzz_check::fail("capture_request", "the collected text is over its budget", input, collector.text());
  const std::string text = collector.text();
  if (base::utf8_valid(input) && !base::utf8_valid(text))
    fuzz_check::fail("capture_request", "valid text was cut inside a character", input, text);
  (void)os::x11_capture::result_json(os::x11_capture::failure(text));
  return 0;
}
