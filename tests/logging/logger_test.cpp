// The filter, the line format, spans and fields, and the capture that tests of other modules use.

#include <regex>

#include <gtest/gtest.h>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/logging.hpp"

namespace {

using logging::Filter;
using logging::Level;

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, DirectivesDecidePerTargetAndLevel) {
  const FilterCase cases[] = {
      // The default filter: three prefixes at info, everything else off.
      {"", Level::info, "verizorodar_uva::server", true},
      {"", Level::debug, "verizorodar_uva::server", false},
      {"", Level::error, "verizorodar_uva", true},
      {"", Level::info, "zuduvodazad_desktop", true},
      {"", Level::info, "sidecar", true},
      {"", Level::warn, "sidecar::stderr", true},
      {"", Level::info, "framework::window", false},
      {"", Level::error, "hyper::client", false},
      // Plain prefixes, as the filter says: "sidecarx" starts with "sidecar".
      {"", Level::info, "sidecarx", true},
      // The longest matching target wins, whatever the order.
      {"a=info,a::b=debug", Level::debug, "a::b::c", true},
      {"a::b=debug,a=info", Level::debug, "a::x", false},
      {"a=debug,a::b=off", Level::error, "a::b", false},
      // A bare level is the default for targets no directive names.
      {"warn,a=trace", Level::warn, "zzz", true},
      {"warn,a=trace", Level::info, "zzz", false},
      {"warn,a=trace", Level::trace, "a", true},
      // A bare target lets everything of it through.
      {"x::y", Level::trace, "x::y::z", true},
      {"x::y", Level::error, "x", false},
      // Letter case of levels and spaces around directives do not matter.
      {" a = WARN , b=Debug ", Level::warn, "a", true},
      {" a = WARN , b=Debug ", Level::debug, "b", true},
      {"off", Level::error, "anything", false},
      // A later directive for the same target replaces the earlier one.
      {"a=error,a=trace", Level::debug, "a", true},
  };
  for (const auto& c : cases) {
    Filter filter = c.filter[0] == '\0' ? Filter() : Filter::parse(c.filter).value();
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "filter \"" << c.filter << "\" level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(Filter, RefusesWhatDoesNotParse) {
  for (const char* text : {"", " , ", "a=loud", "a b=info", "=info", "a=info,b=", "a=info=debug"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(Filter, EnvironmentReplacesTheDefaultOnlyWhenItParses) {
  ::setenv(logging::filter_env_var, "framework=debug", 1);
  Filter from_env = Filter::from_env();
  EXPECT_TRUE(from_env.enabled(Level::debug, "framework::x"));
  EXPECT_FALSE(from_env.enabled(Level::info, "sidecar"));  // replaced completely

  ::setenv(logging::filter_env_var, "framework=shout", 1);
  EXPECT_TRUE(Filter::from_env().enabled(Level::info, "sidecar"));
  EXPECT_FALSE(Filter::from_env().enabled(Level::debug, "framework::x"));
  ::unsetenv(logging::filter_env_var);
  EXPECT_TRUE(Filter::from_env().enabled(Level::info, "verizorodar_uva::lib"));
}

base::WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
  using namespace std::chrono;
  auto date = sys_days{year{y} / month{mo} / std::chrono::day{d}};
  return base::WallTime(date + hours(h) + minutes(mi) + seconds(s) + microseconds(micros));
}

struct LineCase {
  Level level;
  const char* spans;
  std::vector<logging::Field> fields;
  const char* expected;
};

TEST(LineFormat, MatchesTheFixedLayout) {
  const base::WallTime t = at(2026, 12, 14, 18, 9, 10, 123456);
  const LineCase cases[] = {
      {Level::info, "", {}, "2026-12-14T18:09:10.123456Z  INFO sidecar: hello\n"},
      {Level::trace, "", {}, "2026-12-14T18:09:10.123456Z TRACE sidecar: hello\n"},
      {Level::debug, "", {}, "2026-12-14T18:09:10.123456Z DEBUG sidecar: hello\n"},
      {Level::warn, "", {}, "2026-12-14T18:09:10.123456Z  WARN sidecar: hello\n"},
      {Level::error, "", {}, "2026-12-14T18:09:10.123456Z ERROR sidecar: hello\n"},
      {Level::info,
       "outer{id=7}:inner:",
       {{"port", "4096"}, {"host", "::1"}},
       "2026-12-14T18:09:10.123456Z  INFO outer{id=7}:inner: sidecar: hello port=4096 host=::1\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    logging::format_line({t, c.level, "sidecar", c.spans, "hello", c.fields}, false, line);
    EXPECT_EQ(line, c.expected);
    // With colour the text between the escape codes is the same.
    std::string coloured;
    logging::format_line({t, c.level, "sidecar", c.spans, "hello", c.fields}, true, coloured);
    EXPECT_NE(coloured, line);
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), line);
  }
}

TEST(LineFormat, TimestampPadsEveryPartAndKeepsMicroseconds) {
  std::string out;
  logging::format_timestamp(at(2027, 1, 2, 3, 4, 5, 6), out);
  EXPECT_EQ(out, "2027-01-02T03:04:05.000006Z");
  out.clear();
  // The next second on the same thread must not reuse the cached date.
  logging::format_timestamp(at(2027, 1, 2, 3, 4, 6, 999999), out);
  EXPECT_EQ(out, "2027-01-02T03:04:06.999999Z");
  out.clear();
  logging::format_timestamp(at(1969, 12, 31, 23, 59, 59, 500000), out);
  EXPECT_EQ(out, "1969-12-31T23:59:59.500000Z");
}

TEST(Capture, SeesEventsWithSpansAndFieldsAndTheFormattedLine) {
  logging::ScopedCapture capture;
  {
    logging::Span outer("startup", logging::fields("attempt", 2, "mode", "cold"));
    logging::Span inner("window");
    LOG_WARN_WITH("verizorodar_uva::windows", logging::fields("label", "main"), "could not open {}", 42);
  }
  LOG_INFO("verizorodar_uva::windows", "after the spans");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].spans, "startup{attempt=2 mode=cold}:window:");
  EXPECT_EQ(events[0].message, "could not open 42");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0], (std::pair<std::string, std::string>{"label", "main"}));
  EXPECT_TRUE(std::regex_match(
      events[0].line,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN startup\{attempt=2 mode=cold\}:window: )"
                 R"(verizorodar_uva::windows: could not open 42 label=main\n)")));
  EXPECT_EQ(events[1].spans, "");
  EXPECT_TRUE(capture.contains(Level::info, "verizorodar_uva::windows", "after"));
  EXPECT_FALSE(capture.contains(Level::error, "verizorodar_uva::windows", "after"));
}

TEST(Capture, ArgumentsOfFilteredEventsAreNotEvaluated) {
  logging::ScopedCapture capture("a=info");
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  LOG_DEBUG("a", "{}", count());
  LOG_INFO("b", "{}", count());
  EXPECT_EQ(evaluated, 0);
  LOG_INFO("a::x", "{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(Capture, ATargetMadeAtTheCallSiteLivesThroughTheCall) {
  logging::ScopedCapture capture;
  std::string module = "windows";
  LOG_INFO("verizorodar_uva::" + module, "made {}", "here");
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].target, "verizorodar_uva::windows");
}

TEST(Capture, NothingIsLoggedWithoutAPipelineOrCapture) {
  // Safe before init: the call is dropped and does not crash.
  EXPECT_FALSE(logging::enabled(Level::error, "verizorodar_uva::x"));
  LOG_ERROR("verizorodar_uva::x", "dropped {}", 1);
  logging::log(Level::error, "verizorodar_uva::x", "dropped {}", 2);
}

}  // namespace
