// Evaluation in a panel page and the title transport of its value, in headless Chromium: the
// evaluation wrapper, the result bridge's inline and chunked titles, the host's marker reading,
// chunk pulls and title restore, the control gate's entry and the message bridge.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "browser_panel/chromium_rig.hpp"
#include "computer/control_state.hpp"
#include "wire/json.hpp"

namespace {

namespace json = boost::json;
namespace bp = browser_panel;
namespace ctl = computer::control;

constexpr const char* kPage =
    "<!doctype html><html><head><title>T</title></head><body><p>page</p></body></html>";

bool has_marker_with(const std::vector<std::string>& titles, std::string_view piece) {
  for (auto& t : titles)
    if (t.starts_with(bp::result_marker) && t.find(piece) != std::string::npos)
      return true;
  return false;
}

TEST(EvalInChromium, ValuesComeBackAsSortedCompactJson) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/values", kPage));
  struct Case {
    std::string expression;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"42", "42"},
      {"({b: 1, a: [true, null, 'x']})", R"({"a":[true,null,"x"],"b":1})"},
      {"undefined", "null"},
      {"null", "null"},
      {"await new Promise(r => setTimeout(() => r('later'), 30))", R"("later")"},
      {"'caf\\u00e9 \\u2028 </script>'", "\"caf\xC3\xA9 \xE2\x80\xA8 </script>\""},
      {"document.title", R"("T")"},
  };
  for (auto& c : cases) {
    auto answer = rig.eval("a", c.expression);
    ASSERT_TRUE(answer) << c.expression << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.expression;
  }
  // The page's own title is back after every outcome, and the markers were never announced as titles.
  EXPECT_EQ(rig.page("bv-browser-panel-a", "document.title"), json::value("T"));
  for (auto& [name, payload] : rig.events())
    if (name == bp::title_event)
      EXPECT_FALSE(std::string(payload.as_array()[1].as_string()).starts_with(bp::result_marker));
}

TEST(EvalInChromium, FailuresOfThePage) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/fail", kPage));
  struct Case {
    std::string expression;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"(() => { throw 'x'; })()", "x"},
      {"Promise.reject(new Error('boom'))", "boom"},
      {"Promise.reject(new Error(''))", "Error"},
      {"missingName.field", "missingName is not defined"},
      // The bridge cannot write these; the wrapper reports what the browser said.
      {"(() => { const o = {}; o.o = o; return o; })()", "serialize result failed: "},
      {"10n", "serialize result failed: "},
  };
  for (auto& c : cases) {
    auto answer = rig.eval("a", c.expression);
    ASSERT_FALSE(answer) << c.expression << " answered " << *answer;
    EXPECT_TRUE(answer.error().starts_with(c.error)) << c.expression << ": " << answer.error();
  }
}

TEST(EvalInChromium, StatementNeverReportsAndTimesOut) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/statement", kPage));
  rig.state->eval_timing.deadline = std::chrono::milliseconds(400);
  auto answer = rig.eval("a", "var x = 1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), bp::eval_timed_out_text);
  EXPECT_TRUE(rig.state->registry.lock_ignoring_poison()->evals.empty());
  EXPECT_EQ(rig.eval("nobody", "1").error(), bp::panel_not_open_text);
}

// The payload's JSON is {"ok":true,"result":"<text>","id":"<34>","title":"T"}: 77 code units around
// the text.
std::string result_of_length(std::size_t payload_units) {
  return "'" + std::string(payload_units - 77, 'a') + "'";
}

TEST(EvalInChromium, InlineUpTo800CodeUnitsThenChunks) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/sizes", kPage));

  rig.clear_titles();
  auto inline_answer = rig.eval("a", result_of_length(800));
  ASSERT_TRUE(inline_answer) << inline_answer.error();
  EXPECT_EQ(*inline_answer, "\"" + std::string(723, 'a') + "\"");
  EXPECT_FALSE(has_marker_with(rig.titles(), "\"chunks\""));
  EXPECT_TRUE(has_marker_with(rig.titles(), "\"ok\":true"));

  rig.clear_titles();
  auto chunked = rig.eval("a", result_of_length(801));
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(*chunked, "\"" + std::string(724, 'a') + "\"");
  EXPECT_TRUE(has_marker_with(rig.titles(), "\"chunks\":2,\"chunk_size\":700"));
  EXPECT_EQ(rig.page("bv-browser-panel-a", "document.title"), json::value("T"));
}

TEST(EvalInChromium, TwoThousandBase64CharactersInThreeChunks) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/three", kPage));
  rig.clear_titles();
  // 1500 bytes of JSON are 2000 base64 characters.
  auto answer = rig.eval("a", result_of_length(1500));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->size(), 1423u + 2);
  EXPECT_TRUE(has_marker_with(rig.titles(), "\"chunks\":3,"));
  EXPECT_EQ(rig.page(label, "window.__BV_BUF__.length"), json::value(2000));
  // Chunk 2 carries the last 600 characters; chunk 3 is empty.
  auto chunk = [&](int i) {
    auto title = rig.page(label, "(__BV_CHUNK__(" + std::to_string(i) + "), document.title)");
    return json::parse(std::string(title.as_string()).substr(bp::result_marker.size())).as_object();
  };
  EXPECT_EQ(chunk(2).at("chunk_b64").as_string().size(), 600u);
  EXPECT_EQ(chunk(2).at("chunk_seq"), json::value(2));
  EXPECT_EQ(chunk(3).at("chunk_b64"), json::value(""));

  // Text beyond ASCII survives the UTF-8 and base64 round trip.
  auto wide = rig.eval("a", "'\\u00e9\\u4e2d\\ud83d\\ude00'.repeat(300)");
  ASSERT_TRUE(wide) << wide.error();
  std::string expected = "\"";
  for (int i = 0; i < 300; ++i)
    expected += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  EXPECT_EQ(*wide, expected + "\"");
}

TEST(EvalInChromium, TitleOfThePageIsRestoredAlsoWhenEmpty) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label =
      rig.open("e", rig.serve("/untitled", "<!doctype html><html><body><p>no title</p></body></html>"));
  ASSERT_TRUE(rig.eval("e", "1"));
  EXPECT_EQ(rig.page(label, "document.title"), json::value(""));
  // A page that names itself: its title is remembered and announced, label first, and it is the title
  // put back after the next evaluation.
  rig.page(label, "document.title = 'Docs'; 0");
  ASSERT_TRUE(fwtest::eventually([&] {
    for (auto& [name, payload] : rig.events())
      if (name == bp::title_event && payload == json::array{json::value(label), json::value("Docs")})
        return true;
    return false;
  }));
  ASSERT_TRUE(rig.eval("e", "2"));
  EXPECT_EQ(rig.page(label, "document.title"), json::value("Docs"));
  EXPECT_EQ(rig.state->registry.lock_ignoring_poison()->titles.at(label), "Docs");
}

TEST(EvalInChromium, InitScriptRunTwiceKeepsTheBridgeAndDriver) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/twice", kPage));
  ASSERT_TRUE(rig.eval("a", result_of_length(1500)));
  json::value before = rig.page(label, "window.__BV_BUF__");
  rig.page(label,
           "window.__BV_RESULT__.mark = 1; window.__BV_AGENT__.mark = 2; window.open.mark = 3;"
           "window.__BV_BROWSER_POST__.mark = 4; 0");
  std::string again;
  wire::append_string(again, bp::init_script());
  rig.page(label, "(0, eval)(" + again + "); 0");
  EXPECT_EQ(rig.page(label, "window.__BV_BUF__"), before);
  EXPECT_EQ(rig.page(label,
                     "[window.__BV_RESULT__.mark, window.__BV_AGENT__.mark, window.open.mark,"
                     " window.__BV_BROWSER_POST__.mark === undefined]"),
            json::parse("[1,2,3,true]"));
  // A new document runs the script afresh.
  rig.page(label, "location.reload(); 0");
  ASSERT_TRUE(rig.backend().wait_loaded(label));
  ASSERT_TRUE(fwtest::eventually([&] { return rig.page(label, "typeof window.__BV_AGENT__") == "object"; }));
  EXPECT_EQ(rig.page(label, "[window.__BV_BUF__ === undefined, window.__BV_AGENT__.mark === undefined]"),
            json::parse("[true,true]"));
}

TEST(EvalInChromium, MarkersThatCannotBeReadAreReportedAsErrors) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/markers", kPage));
  for (const char* rest : {"", "[]", "{}", "{\"chunk_b64\":\"AA\"}", "{\"chunks\":\"3\"}"})
    rig.page(label, "document.title = '__BV_BROWSER_RESULT__:" + std::string(rest) + "'; 0");
  ASSERT_TRUE(fwtest::eventually([&] {
    int errors = 0;
    for (auto& [name, _] : rig.events())
      errors += name == bp::error_event;
    return errors == 5;
  }));
  std::vector<std::string> texts;
  for (auto& [name, payload] : rig.events())
    if (name == bp::error_event)
      texts.emplace_back(payload.as_string());
  EXPECT_TRUE(texts[0].starts_with("parse marker: ")) << texts[0];
  EXPECT_TRUE(texts[0].ends_with(" (raw: )")) << texts[0];
  EXPECT_EQ(texts[1], "marker is not a JSON object (raw: [])");
  EXPECT_EQ(texts[2], "unrecognized result marker (raw: {})");
  EXPECT_EQ(texts[3], R"(chunk missing numeric chunk_seq (raw: {"chunk_b64":"AA"}))");
  EXPECT_EQ(texts[4], R"(header chunks not a number (raw: {"chunks":"3"}))");
}

// A marker the host took up and could not use, or that continues no transfer, gives way to the
// page's own title, so the next evaluation does not take the marker for it.
TEST(EvalInChromium, TheTitleComesBackAfterMarkersThatLeadNowhere) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/stray", kPage));
  ASSERT_TRUE(fwtest::eventually([&] {
    auto registry = rig.state->registry.lock_ignoring_poison();
    return registry->titles.contains(label);
  }));
  for (const char* rest :
       {"", "{\"ok\":", "[]", "{}", "{\"chunks\":\"3\"}", "{\"id\":\"nobody\",\"chunks\":2}",
        "{\"id\":\"nobody\",\"chunk_seq\":0,\"chunk_b64\":\"AA\"}"}) {
    SCOPED_TRACE(rest);
    rig.page(label, "document.title = '__BV_BROWSER_RESULT__:" + std::string(rest) + "'; 0");
    EXPECT_TRUE(fwtest::eventually([&] { return rig.page(label, "document.title") == json::value("T"); }));
    auto title = rig.eval("a", "document.title");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, R"("T")");
  }
}

// Half of a UTF-16 pair cannot travel to the host: such a result fails at once with that reason,
// inline or chunked, and a page title with one does not stop evaluations.
TEST(EvalInChromium, HalfCharactersFailAtOnce) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/halves", kPage));
  for (const char* expression :
       {"'a\\ud83d'", "'\\ude00b'", "'x'.repeat(900) + '\\ud83d'", "({['k\\ud83d']: 1})",
        "[1, {deep: 'z\\udbff'}]", "Promise.reject(new Error('bad \\ud83d'))"}) {
    auto answer = rig.eval("a", expression);
    ASSERT_FALSE(answer) << expression << " answered " << *answer;
    EXPECT_EQ(answer.error(), "result text holds half of a character (an unpaired UTF-16 surrogate)")
        << expression;
  }
  auto whole = rig.eval("a", "'\\ud83d\\ude00'");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, "\"\xF0\x9F\x98\x80\"");
  rig.page(label, "document.title = 'T\\ud83d'; 0");
  auto through = rig.eval("a", "1");
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ(*through, "1");
}

class GatedEval : public ::testing::Test {
 protected:
  void SetUp() override { ctl::testing::reset(); }
  void TearDown() override { ctl::testing::reset(); }
  void write_control(bool paused, std::uint64_t epoch, const framework::AppHandle& app) {
    auto dir = *app.path().app_data_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "computer-control.json")
        << "{\"paused\":" << (paused ? "true" : "false") << ",\"epoch\":" << epoch << ",\"error\":null}";
  }
};

TEST_F(GatedEval, OperationIdentityAndTheGate) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("a", rig.serve("/gate", kPage));
  write_control(false, 5, rig.handle);
  EXPECT_EQ(rig.eval("a", "1", 5).error(), bp::operation_identity_text);
  EXPECT_EQ(rig.eval("a", "1", 5, "").error(), bp::operation_identity_text);
  EXPECT_EQ(rig.eval("a", "1", 5, std::string(201, 'o')).error(), bp::operation_identity_text);
  EXPECT_EQ(rig.eval("a", "1", 5, std::string(200, 'o')).value_or("<refused>"), "1");
  // The host refuses an epoch that is not current before anything reaches the page.
  auto stale = rig.eval("a", "1", 4, "op");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(),
            "Computer Use changed while this action was waiting. The old action was cancelled.");
  // The page's gate took epoch 5; the host's push of a pause makes it refuse the same epoch.
  ctl::broadcast_control_state(rig.handle, true, 5);
  ASSERT_TRUE(fwtest::eventually([&] {
    return rig.page(
               label,
               "window.__BV_AGENT__.controlled(5, 'x', async () => 1).then(() => 'ran', e => e.message)") ==
           "Browser control is paused or changed";
  }));
}

TEST_F(GatedEval, PauseDuringTheWaitEndsItAtOnce) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/pause", kPage));
  write_control(false, 3, rig.handle);
  rig.state->eval_timing.deadline = std::chrono::seconds(20);
  std::thread pauser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)ctl::apply_update(rig.handle, ctl::Change::pause, std::nullopt);
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = rig.eval("a", "new Promise(() => {})", 3, "op-1");
  pauser.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Computer Use is paused. Resume it explicitly from Brevaro before sending new actions.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(MessageBridge, EmitsTheTextAsSentAfterCheckingItIsJson) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  ASSERT_TRUE(bp::post_message(rig.handle, "[1,2]"));
  ASSERT_TRUE(bp::post_message(rig.handle, R"({"b":1, "a":2})"));
  auto empty = bp::post_message(rig.handle, "");
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().empty());
  EXPECT_FALSE(bp::post_message(rig.handle, "{"));
  ASSERT_TRUE(fwtest::eventually([&] { return rig.events().size() == 2; }));
  EXPECT_EQ(rig.events()[0].second, json::value("[1,2]"));
  EXPECT_EQ(rig.events()[1].second, json::value(R"({"b":1, "a":2})"));
  // A remote page has no IPC object: posting does nothing and throws nothing.
  const std::string label = rig.open("a", rig.serve("/post", kPage));
  EXPECT_EQ(rig.page(label, "window.__BV_BROWSER_POST__('[1]') === undefined"), json::value(true));
}

}  // namespace
