#pragma once
// The health probe that the webview watchdog evaluates in the workbench page, the report the page
// answers with, and the report's one-line text form for the log.
//
// The page answers the JSON text of one report object; the engine hands that back JSON-encoded once
// more (the script's value is a string), so an answer is decoded as one JSON string and then read as a
// report. The report reader is strict: a wrong type anywhere drops the whole report, since a page that
// answers something else than the probe's own shape is not a page we can judge healthy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace webview_recovery {

// The class of a probe outcome, logged under these names.
enum class Health { Ready, Loading, Blank, Unresponsive };
std::string_view to_string(Health health);

// What the probe script reports; every key is optional and a missing one takes its default here.
struct HealthReport {
  std::string health;
  std::string state;
  bool root = false;
  std::uint32_t children = 0;
  std::string size;
  std::uint64_t age = 0;
  // From the front end's boot-progress object, when the page keeps one.
  std::optional<std::string> step;
  std::optional<std::uint64_t> seq;
  std::optional<std::uint64_t> at;
  std::optional<std::string> waiting;
  std::optional<std::uint64_t> sent;
  std::optional<std::uint64_t> acked;
  std::optional<std::string> error;

  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

// A health class and the report it came from (present exactly when the page's answer parsed).
struct ProbeOutcome {
  Health health = Health::Unresponsive;
  std::optional<HealthReport> report;

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// The probe, evaluated in the page as one expression whose value is the report's JSON text.
extern const std::string_view probe_script;

// Reads a report (a JSON object with the report's keys, or a JSON array of its values in key order);
// anything else is Blank without a report. Never fails.
ProbeOutcome parse_health_report(std::string_view text);

// What an evaluation of the probe came back with: the engine's JSON encoding of the script's value,
// or its error. An error is Unresponsive; a value that is not one JSON string reads as empty text.
ProbeOutcome outcome_of_evaluation(const std::expected<std::string, std::string>& result);

// The longest prefix of `text` with at most `n` characters (Unicode scalar values of UTF-8 text).
std::string_view truncate_chars(std::string_view text, std::size_t n);

// `text` as a quoted debug string: backslash escapes for the quotation mark, the backslash, NUL,
// tab, carriage return and line feed, and \u{...} escapes for other control or invisible characters,
// so that a page cannot write a line break or a control sequence into the log.
std::string debug_quoted(std::string_view text);

// "state=... root=... children=... size=... age=...ms step=..." (health is logged as its own field).
std::string format_report(const HealthReport& report);

}  // namespace webview_recovery
