// The webview health probe: the report reader's strict rules, the engine's double encoding, the
// report's text form, and the probe script itself run against small stand-in pages.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recovery/webview_probe.hpp"
#include "support/node.hpp"

extern char** environ;

namespace {

namespace wr = webview_recovery;
using wr::Health;

TEST(HealthReport, ReadsTheStrictShape) {
  struct Case {
    const char* what;
    std::string text;
    Health health;
    bool report;
  };
  const std::vector<Case> cases = {
      {"an empty object takes every default", "{}", Health::Blank, true},
      {"health ready alone", R"({"health":"ready"})", Health::Ready, true},
      {"white space around the value", " \t\r\n{\"health\":\"ready\"} \n", Health::Ready, true},
      {"a stray character after the value", R"({"health":"ready"}x)", Health::Blank, false},
      {"health compared case-sensitively", R"({"health":"Ready"})", Health::Blank, true},
      {"loading", R"({"health":"loading"})", Health::Loading, true},
      {"blank and unknown health texts", R"({"health":"whatever"})", Health::Blank, true},
      {"health null is not a string", R"({"health":null})", Health::Blank, false},
      {"state must be a string", R"({"health":"ready","state":1})", Health::Blank, false},
      {"root must be a boolean", R"({"health":"ready","root":1})", Health::Blank, false},
      {"children at its upper bound", R"({"health":"ready","children":4294967295})", Health::Ready, true},
      {"children over 32 bits", R"({"health":"ready","children":4294967296})", Health::Blank, false},
      {"age at 64 bits", R"({"health":"ready","age":18446744073709551615})", Health::Ready, true},
      {"age past 64 bits", R"({"health":"ready","age":18446744073709551616})", Health::Blank, false},
      {"a negative number", R"({"health":"ready","age":-1})", Health::Blank, false},
      {"a fractional seq", R"({"health":"ready","seq":1.5})", Health::Blank, false},
      {"an integral value written as a fraction", R"({"health":"ready","seq":2.0})", Health::Blank, false},
      {"an exponent", R"({"health":"ready","at":1e3})", Health::Blank, false},
      {"optional keys may be null", R"({"health":"ready","seq":null,"step":null,"error":null})",
       Health::Ready, true},
      {"a non-string error", R"({"health":"ready","error":{"message":"x"}})", Health::Blank, false},
      {"unknown keys are skipped", R"({"health":"ready","later":[1,{"a":2}]})", Health::Ready, true},
      {"a key given twice", R"({"health":"ready","health":"ready"})", Health::Blank, false},
      {"the array form", R"(["ready","complete",true,3,"10x10",5])", Health::Ready, true},
      {"the array form with a wrong type", R"(["ready","complete","yes"])", Health::Blank, false},
      {"the array form, too long", R"(["ready","","",0,"",0,null,null,null,null,null,null,null,null])",
       Health::Blank, false},
      {"a bare string", R"("ready")", Health::Blank, false},
      {"empty text", "", Health::Blank, false},
  };
  for (const auto& c : cases) {
    const wr::ProbeOutcome outcome = wr::parse_health_report(c.text);
    EXPECT_EQ(outcome.health, c.health) << c.what;
    EXPECT_EQ(outcome.report.has_value(), c.report) << c.what;
  }
}

TEST(HealthReport, FillsEveryFieldInBothForms) {
  wr::HealthReport expected;
  expected.health = "blank";
  expected.state = "complete";
  expected.root = true;
  expected.children = 2;
  expected.size = "1280x720";
  expected.age = 4100;
  expected.step = "connect";
  expected.seq = 7;
  expected.at = 3900;
  expected.waiting = "a,b";
  expected.sent = 12;
  expected.acked = 11;
  expected.error = "boom";
  const auto object = wr::parse_health_report(
      R"({"health":"blank","state":"complete","root":true,"children":2,"size":"1280x720","age":4100,)"
      R"("step":"connect","seq":7,"at":3900,"waiting":"a,b","sent":12,"acked":11,"error":"boom"})");
  ASSERT_TRUE(object.report);
  EXPECT_EQ(*object.report, expected);
  const auto array = wr::parse_health_report(
      R"(["blank","complete",true,2,"1280x720",4100,"connect",7,3900,"a,b",12,11,"boom"])");
  ASSERT_TRUE(array.report);
  EXPECT_EQ(*array.report, expected);
  // Missing trailing values of the array form take their defaults.
  const auto short_array = wr::parse_health_report(R"(["ready","interactive"])");
  ASSERT_TRUE(short_array.report);
  EXPECT_EQ(short_array.report->state, "interactive");
  EXPECT_FALSE(short_array.report->root);
  EXPECT_FALSE(short_array.report->seq);
}

TEST(HealthReport, DecodesTheEnginesAnswerOnce) {
  struct Case {
    const char* what;
    std::expected<std::string, std::string> answer;
    Health health;
    bool report;
  };
  const std::vector<Case> cases = {
      {"the engine's error", std::unexpected("script failed"), Health::Unresponsive, false},
      {"a JSON string holding a report", R"("{\"health\":\"ready\"}")", Health::Ready, true},
      {"white space after the string", "\"{\\\"health\\\":\\\"loading\\\"}\" \n", Health::Loading, true},
      {"the script threw: null", "null", Health::Blank, false},
      {"not encoded twice", R"({"health":"ready"})", Health::Blank, false},
      {"something after the string", R"("{\"health\":\"ready\"}" x)", Health::Blank, false},
  };
  for (const auto& c : cases) {
    const auto outcome = wr::outcome_of_evaluation(c.answer);
    EXPECT_EQ(outcome.health, c.health) << c.what;
    EXPECT_EQ(outcome.report.has_value(), c.report) << c.what;
  }
}

TEST(HealthReport, TextFormShowsWhatTheLogNeeds) {
  wr::HealthReport r;
  r.state = "complete";
  r.root = true;
  r.children = 1;
  r.size = "10x20";
  r.age = 1500;
  EXPECT_EQ(wr::format_report(r), "state=complete root=true children=1 size=10x20 age=1500ms step=none");

  // Without a step, seq and at are left out even when present.
  r.seq = 4;
  r.at = 90;
  EXPECT_EQ(wr::format_report(r), "state=complete root=true children=1 size=10x20 age=1500ms step=none");

  r.step = "boot";
  r.at.reset();
  r.waiting = "";
  r.sent = 3;
  EXPECT_EQ(wr::format_report(r),
            "state=complete root=true children=1 size=10x20 age=1500ms step=boot seq=4 at=0ms")
      << "an empty waiting list and logs without acked are left out";

  r.waiting = "gateway,service";
  r.acked = 2;
  r.error = "line\none \"quoted\" \\ \x1b[31m\xE2\x80\xAE";
  EXPECT_EQ(
      wr::format_report(r),
      "state=complete root=true children=1 size=10x20 age=1500ms step=boot seq=4 at=0ms "
      "waiting=gateway,service logs=3 acked=2 error=\"line\\none \\\"quoted\\\" \\\\ \\u{1b}[31m\\u{202e}\"");

  r.error = "";
  EXPECT_EQ(wr::format_report(r).find("error="), std::string::npos);
}

TEST(HealthReport, TextsAreCutAtCharacterBoundaries) {
  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += "\xC3\xA9";  // é, two bytes
  EXPECT_EQ(wr::truncate_chars(twenty, 16), twenty.substr(0, 32));
  EXPECT_EQ(wr::truncate_chars("abc", 16), "abc");
  EXPECT_EQ(wr::truncate_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(wr::truncate_chars("abc", 0), "");

  wr::HealthReport r;
  r.state = twenty;
  r.size = std::string(30, '9');
  r.step = std::string(50, 's');
  r.error = std::string(500, 'e');
  const std::string text = wr::format_report(r);
  EXPECT_NE(text.find("state=" + twenty.substr(0, 32) + " root"), std::string::npos) << text;
  EXPECT_NE(text.find("size=" + std::string(24, '9') + " age"), std::string::npos) << text;
  EXPECT_NE(text.find("step=" + std::string(40, 's') + " seq"), std::string::npos) << text;
  EXPECT_NE(text.find("error=\"" + std::string(400, 'e') + "\""), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------------
// The probe script in a JavaScript engine, against stand-in pages: only what the script reads of the
// page is there (getElementById, the root's size, children, text and query, readyState, the clock and
// the boot object).

// Runs the probe in a page set up by `page` (JavaScript that defines `document`, `window` and
// `performance`) and answers what the probe's value was, as JSON text of that value.
std::string run_probe(const std::string& node, const std::string& page) {
  const auto dir = std::filesystem::temp_directory_path() / ("probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "page.js";
  const auto out = dir / "out.txt";
  {
    std::ofstream js(script);
    js << "globalThis.window = globalThis;\n"
       << page << "\nconst value = " << wr::probe_script
       << ";\nprocess.stdout.write(JSON.stringify(value));\n";
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  std::string exe = node;
  std::string arg = script.string();
  char* argv[] = {exe.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0)
    ::waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  return text.str();
}

// A stand-in page: a root (or none) with the given children, size, text and drawn elements.
std::string page(bool root, int children, double w, double h, const std::string& text,
                 const std::string& selector_hit, const std::string& ready_state,
                 const std::string& boot = "undefined") {
  std::ostringstream js;
  js << "const rootEl = " << (root ? "{" : "null;\n");
  if (root)
    js << "childElementCount: " << children << ", innerText: " << text << ","
       << " getBoundingClientRect() { return { width: " << w << ", height: " << h << " }; },"
       << " querySelector(sel) { return " << (selector_hit.empty() ? "null" : "{}") << "; } };\n";
  js << "globalThis.document = { readyState: '" << ready_state
     << "', getElementById(id) { return id === 'root' ? rootEl : null; } };\n"
     << "globalThis.performance = { now() { return 1234.4; } };\n"
     << "window.__BV_BOOT__ = " << boot << ";\n";
  return js.str();
}

TEST(ProbeScript, ReportsWhatThePageShows) {
  LYCEO_REQUIRE_NODE(node);
  struct Case {
    const char* what;
    std::string page;
    Health health;
    std::string text;  // the report's text form
  };
  const std::vector<Case> cases = {
      {"no root once loaded", page(false, 0, 0, 0, "''", "", "complete"), Health::Blank,
       "state=complete root=false children=0 size=0x0 age=1234ms step=none"},
      {"a painted root", page(true, 2, 1280.4, 719.6, "'Hello'", "", "complete"), Health::Ready,
       "state=complete root=true children=2 size=1280x720 age=1234ms step=none"},
      {"only white space and nothing drawn", page(true, 1, 100, 100, "' \\n\\t '", "", "complete"),
       Health::Blank, "state=complete root=true children=1 size=100x100 age=1234ms step=none"},
      {"a progress bar alone", page(true, 1, 100, 100, "''", "progressbar", "interactive"), Health::Ready,
       "state=interactive root=true children=1 size=100x100 age=1234ms step=none"},
      {"a painted page still parsing", page(true, 2, 100, 100, "'x'", "", "loading"), Health::Loading,
       "state=loading root=true children=2 size=100x100 age=1234ms step=none"},
      {"a zero-height root", page(true, 2, 100, 0, "'x'", "", "complete"), Health::Blank,
       "state=complete root=true children=2 size=100x0 age=1234ms step=none"},
      {"a boot object",
       page(true, 0, 0, 0, "''", "", "complete",
            "{step: 'connect', seq: 3, at: 99.6, waiting: ['a', 'b'], sent: 4, acked: 2, error: 'x'}"),
       Health::Blank,
       "state=complete root=true children=0 size=0x0 age=1234ms step=connect seq=3 at=100ms waiting=a,b "
       "logs=4 "
       "acked=2 error=\"x\""},
      {"a boot object whose waiting is no array adds nothing",
       page(true, 0, 0, 0, "''", "", "complete", "{step: 'connect', seq: 3, waiting: 5}"), Health::Blank,
       "state=complete root=true children=0 size=0x0 age=1234ms step=none"},
      {"an empty boot error is left out, a seq that is no number is absent",
       page(true, 0, 0, 0, "''", "", "complete", "{step: 1, seq: 'x', at: 5, waiting: [], error: ''}"),
       Health::Blank, "state=complete root=true children=0 size=0x0 age=1234ms step=1 seq=0 at=5ms"},
  };
  for (const auto& c : cases) {
    const std::string answer = run_probe(node, c.page);
    const auto outcome = wr::outcome_of_evaluation(answer);
    EXPECT_EQ(outcome.health, c.health) << c.what << ": " << answer;
    ASSERT_TRUE(outcome.report) << c.what << ": " << answer;
    EXPECT_EQ(wr::format_report(*outcome.report), c.text) << c.what;
  }
  // A boot seq that is not a number is written as null, which reads as absent.
  const auto answer =
      run_probe(node, page(true, 0, 0, 0, "''", "", "complete", "{step: 1, seq: 'x', waiting: []}"));
  const auto outcome = wr::outcome_of_evaluation(answer);
  ASSERT_TRUE(outcome.report) << answer;
  EXPECT_FALSE(outcome.report->seq);
  EXPECT_TRUE(outcome.report->step);
}

}  // namespace
