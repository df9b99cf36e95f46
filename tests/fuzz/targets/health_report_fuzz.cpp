// Fuzz target: the page health report the webview watchdog reads back from its probe, both as the
// report text and as the engine's JSON encoding of the script's value. A report that parses classes
// the page as anything but Unresponsive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "recovery/webview_probe.hpp"
#include "targets/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto outcome = webview_recovery::parse_health_report(input);
  if (outcome.report && outcome.health == webview_recovery::Health::Unresponsive)
    fuzz_check::fail("health_report", "a parsed report classed as unresponsive", input);
  (void)webview_recovery::to_string(outcome.health);
  (void)webview_recovery::outcome_of_evaluation(std::expected<std::string, std::string>(std::string(input)));
  return 0;
}
