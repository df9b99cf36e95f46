// Page-event scripts and their posting into windows.

#include <gtest/gtest.h>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json.hpp>

#include "computer/main_app_guard.hpp"
#include "framework/app.hpp"
#include "server/page_events.hpp"
#include "support/app_rig.hpp"

namespace {

namespace json = boost::json;

struct Generation {
  std::uint32_t generation = 0;
};
BOOST_DESCRIBE_STRUCT(Generation, (), (generation))
constexpr wire::Record wire_traits(const Generation*) {
  return {.name = "Generation"};
}

enum class Side { Left, Right };
BOOST_DESCRIBE_ENUM(Side, Left, Right)
constexpr wire::Enum wire_traits(const Side*) {
  return {.name = "Side", .rename_all = base::CaseRule::camel};
}

std::string script_of(std::string_view name, const json::value& payload) {
  auto s = page_event::script(name, payload);
  EXPECT_TRUE(s.has_value());
  return s ? *s : std::string();
}

TEST(PageEventScript, EscapesThePayloadForScriptText) {
  struct Case {
    const char* what;
    std::string name;
    json::value payload;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"empty object", "brevaro:x", json::object{},
       R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:{}}));)"},
      {"closing script tag", "brevaro:x", json::object{{"t", "</script><b>"}},
       R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:{"t":"\u003c/script\u003e\u003cb\u003e"}}));)"},
      {"ampersand and quote", "brevaro:x", json::object{{"t", "a&b\"c"}},
       R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:{"t":"a&b\"c"}}));)"},
      {"line and paragraph separators", "brevaro:x", json::value("a\u2028b\u2029c"),
       R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:"a\u2028b\u2029c"}));)"},
      {"non-BMP kept as is", "brevaro:x", json::value("\U0001F600"),
       "window.dispatchEvent(new CustomEvent(\"brevaro:x\",{detail:\"\U0001F600\"}));"},
      {"name: quote and backslash escaped, < left", "brevaro:\"a\\b<", json::value(nullptr),
       R"(window.dispatchEvent(new CustomEvent("brevaro:\"a\\b<",{detail:null}));)"},
      {"control characters", "brevaro:x", json::value("a\nb\x01"),
       R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:"a\nb\u0001"}));)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(script_of(c.name, c.payload), c.script) << c.what;
}

TEST(PageEventScript, EscapedPayloadReadsBackToTheSameValue) {
  json::value payload = json::object{{"t", "</script>\u2028<!--\u2029>"}, {"n", 7}};
  auto s = script_of("brevaro:x", payload);
  const std::string_view head = "window.dispatchEvent(new CustomEvent(\"brevaro:x\",{detail:";
  ASSERT_TRUE(s.starts_with(head));
  ASSERT_TRUE(s.ends_with("}));"));
  std::string detail = s.substr(head.size(), s.size() - head.size() - 4);
  EXPECT_EQ(detail.find('<'), std::string::npos);
  EXPECT_EQ(detail.find('>'), std::string::npos);
  EXPECT_EQ(detail.find("\u2028"), std::string::npos);
  EXPECT_EQ(json::parse(detail), payload);
}

TEST(PageEventScript, DescribedStructsAndInvalidText) {
  auto s = page_event::script("brevaro:voice-shortcut-changed", Generation{3});
  ASSERT_TRUE(s);
  EXPECT_EQ(
      *s,
      R"(window.dispatchEvent(new CustomEvent("brevaro:voice-shortcut-changed",{detail:{"generation":3}}));)");

  // The writer turns bytes that are not UTF-8 into U+FFFD, so a payload value always makes a script;
  // payload text given as it is must still be valid.
  auto repaired = page_event::script("brevaro:x", json::value(std::string("a\xff")));
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, "window.dispatchEvent(new CustomEvent(\"brevaro:x\",{detail:\"a\xEF\xBF\xBD\"}));");
  // A value with no JSON form (an enum value outside its list) is an encoding failure, not a throw.
  auto stray = page_event::script("brevaro:x", static_cast<Side>(5));
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().kind, page_event::ErrorKind::encoding);
  EXPECT_EQ(page_event::script("brevaro:x", Side::Right).value_or(""),
            R"(window.dispatchEvent(new CustomEvent("brevaro:x",{detail:"right"}));)");
  auto bad_payload = page_event::script_from_json("brevaro:x", "\"a\xff\"");
  ASSERT_FALSE(bad_payload);
  EXPECT_EQ(bad_payload.error().kind, page_event::ErrorKind::encoding);
  auto bad_name = page_event::script(std::string("brevaro:\xc3"), json::value(json::object{}));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, page_event::ErrorKind::encoding);
}

class PageEventDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(testrig::Options{.env_mode = testrig::Env::exact});
    app = app_->handle;
  }
  std::vector<std::string> evaluated(const std::string& label) {
    auto webview = app.get_webview(label);
    if (!webview)
      return {};
    auto snap = webview->snapshot();
    return snap ? snap->evaluated : std::vector<std::string>{};
  }
  std::optional<testrig::App> app_;
  framework::AppHandle app;
};

TEST_F(PageEventDispatch, PostsTheScriptToTheLabelledWindowOnly) {
  ASSERT_TRUE(app.create_window("main", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(app.create_window("companion-window", framework::WebviewUrl::app("/pet.html")));
  ASSERT_TRUE(page_event::dispatch(app, "companion-window", "brevaro:companion-window-changed",
                                   json::value(json::object{{"shown", true}})));
  EXPECT_TRUE(evaluated("main").empty());
  ASSERT_EQ(evaluated("companion-window").size(), 1u);
  EXPECT_EQ(
      evaluated("companion-window")[0],
      R"(window.dispatchEvent(new CustomEvent("brevaro:companion-window-changed",{detail:{"shown":true}}));)");
}

TEST_F(PageEventDispatch, FailuresEvaluateNothing) {
  auto missing = page_event::dispatch(app, "main", "brevaro:x", json::value(json::object{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, page_event::ErrorKind::no_window);

  ASSERT_TRUE(app.create_window("main", framework::WebviewUrl::app("/index.html")));
  auto bad = page_event::dispatch(app, "main", std::string("brevaro:\xfe"), json::value(json::object{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, page_event::ErrorKind::encoding);
  EXPECT_TRUE(evaluated("main").empty());

  ASSERT_TRUE(app.get_window("main")->destroy());
  auto closed = page_event::dispatch(app, "main", "brevaro:x", json::value(json::object{}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, page_event::ErrorKind::no_window);
}

TEST_F(PageEventDispatch, MainWindowGuardForTheShortcutSenders) {
  page_event::WindowCheck guard = [](const framework::Window& w) {
    return computer::policy::require_main_app(w);
  };
  ASSERT_TRUE(app.create_window("main", framework::WebviewUrl::external("https://example.com/")));
  auto refused = page_event::dispatch(app, "main", "brevaro:appshots-shortcut-changed", Generation{1}, guard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, page_event::ErrorKind::refused);
  EXPECT_EQ(refused.error().message, computer::policy::main_app_only_text);
  EXPECT_TRUE(evaluated("main").empty());

  ASSERT_TRUE(app.get_window("main")->navigate(framework::WebviewUrl::app("/index.html")));
  EXPECT_TRUE(page_event::dispatch(app, "main", "brevaro:appshots-shortcut-changed", Generation{1}, guard));
  EXPECT_EQ(evaluated("main").size(), 1u);
}

TEST(MainAppGuard, OwnOriginOnly) {
  struct Case {
    const char* label;
    const char* url;
    bool main;
  };
  const std::vector<Case> cases = {
      {"main", "http://app.localhost/index.html", true}, {"main", "https://app.localhost/", false},
      {"main", "app://localhost/index.html", true},      {"main", "http://app.localhost:80/", true},
      {"main", "http://app.localhost:1420/", false},     {"main", "http://user:pw@app.localhost/", false},
      {"main", "http://evil.localhost/", false},         {"main", "https://example.com/", false},
      {"main-2", "http://app.localhost/", false},        {"main", "not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computer::policy::is_main_app(c.label, c.url), c.main) << c.label << " " << c.url;
}

}  // namespace
