// The agent driver in headless Chromium: the snapshot's rules on fixture pages, text regions, page
// text, the overlays and the region selection by real mouse and keys, the navigation keepers, and
// the input actions through the control gate as the host runs them.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "browser_panel/chromium_rig.hpp"
#include "computer/control_state.hpp"

namespace {

namespace json = boost::json;
namespace bp = browser_panel;
namespace ctl = computer::control;

json::value answer_of(const std::expected<std::string, std::string>& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  return answer ? json::parse(*answer) : json::value();
}

// The index of the first snapshot entry with this tag and text.
std::int64_t index_of(const json::value& snapshot, std::string_view tag, std::string_view text) {
  for (auto& e : snapshot.at("elements").as_array())
    if (e.at("tag").as_string() == tag && e.at("text").as_string() == text)
      return e.at("i").as_int64();
  return -1;
}

void user_mouse(bptest::Rig& rig, const std::string& label, const char* type, double x, double y) {
  auto session = rig.backend().session_of(label);
  ASSERT_TRUE(session);
  auto sent = cdptest::Chromium::shared().value()->call(
      "Input.dispatchMouseEvent",
      {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}}, *session);
  ASSERT_TRUE(sent) << sent.error();
}

void user_key(bptest::Rig& rig, const std::string& label, const char* key) {
  auto session = rig.backend().session_of(label);
  ASSERT_TRUE(session);
  auto browser = cdptest::Chromium::shared().value();
  for (const char* type : {"keyDown", "keyUp"})
    ASSERT_TRUE(browser->call("Input.dispatchKeyEvent",
                              {{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", 27}},
                              *session));
}

constexpr const char* kRules = R"(<!doctype html><html><head><title>Rules</title>
<style>body{margin:0;font:16px sans-serif} .box{display:block;height:20px}</style></head><body>
<button class=box disabled style="cursor:pointer">disabled pointer</button>
<button class=box style="cursor:not-allowed">not allowed</button>
<div class=box role="Button">capital role</div>
<div class=box role="button">role button</div>
<a class=box href="/elsewhere"><span>inner span</span></a>
<label class=box onclick="">Name <input name="n"></label>
<input type="checkbox" checked="">
<div class=box contenteditable="true">edit me</div>
<div class=box title="">no title</div>
<div tabindex="0" style="position:absolute;left:0;top:750px;width:30px;height:10px">edge</div>
<div tabindex="0" style="position:absolute;left:0;top:751px;width:30px;height:10px">below</div>
<p id="far">Drop here</p>
</body></html>)";

TEST(DriverSnapshot, WhichElementsAreNumbered) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  rig.open("a", rig.serve("/rules", kRules));
  json::value snap = answer_of(rig.eval("a", "window.__BV_AGENT__.snapshot()"));
  EXPECT_EQ(snap.at("title"), json::value("Rules"));
  EXPECT_EQ(snap.at("ready"), json::value("complete"));
  EXPECT_EQ(snap.at("viewport"), json::parse(R"({"width":1000,"height":750})"));
  struct Case {
    std::string tag;
    std::string text;
    bool numbered;
  };
  const std::vector<Case> cases = {
      {"button", "disabled pointer", true},
      {"button", "not allowed", false},
      {"div", "capital role", false},
      {"div", "role button", true},
      {"a", "inner span", true},
      {"span", "inner span", false},
      {"label", "Name", true},
      {"input", "", true},
      {"div", "edit me", true},
      {"div", "edge", true},
      {"div", "below", false},
  };
  for (auto& c : cases)
    EXPECT_EQ(index_of(snap, c.tag, c.text) >= 0, c.numbered) << c.tag << " " << c.text;
  auto& elements = snap.at("elements").as_array();
  for (std::size_t i = 0; i < elements.size(); ++i)
    EXPECT_EQ(elements[i].at("i"), json::value(i));
  for (auto& e : elements) {
    auto& attrs = e.at("attrs").as_object();
    if (attrs.contains("type") && attrs.at("type") == "checkbox")
      EXPECT_FALSE(attrs.contains("checked"));
    if (e.at("text") == "edit me")
      EXPECT_EQ(attrs.at("contenteditable"), json::value("true"));
  }
  bool drop_region = false;
  for (auto& r : snap.at("textRegions").as_array())
    drop_region = drop_region || r.at("text") == "Drop here";
  EXPECT_TRUE(drop_region);
  EXPECT_FALSE(snap.at("textRegionsClipped").as_bool());
}

TEST(DriverSnapshot, CapsAndTextRegions) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  std::string many = "<!doctype html><title>Many</title><body style='margin:0'>";
  for (int i = 0; i < 450; ++i)
    many += "<button style='width:20px;height:10px'>b" + std::to_string(i) + "</button>";
  rig.open("m", rig.serve("/many", many + "</body>"));
  json::value snap = answer_of(rig.eval("m", "window.__BV_AGENT__.snapshot()"));
  ASSERT_EQ(snap.at("elements").as_array().size(), 400u);
  EXPECT_EQ(snap.at("elements").as_array().back().at("i"), json::value(399));

  std::string deep = "<!doctype html><title>Deep</title><body><p>" + std::string(3000, ' ') + "late</p>";
  for (int i = 0; i < 100; ++i)
    deep += "<div>";
  deep += "bottom";
  for (int i = 0; i < 100; ++i)
    deep += "</div>";
  rig.open("d", rig.serve("/deep", deep + "</body>"));
  snap = answer_of(rig.eval("d", "window.__BV_AGENT__.snapshot()"));
  for (auto& r : snap.at("textRegions").as_array()) {
    EXPECT_NE(r.at("text"), json::value("late"));
    EXPECT_NE(r.at("text"), json::value("bottom"));
  }
  EXPECT_TRUE(snap.at("textRegionsClipped").as_bool());
}

// The number of characters (code points) of UTF-8 text.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;
  return n;
}

// Every cut of page text (element text, attribute values, text regions, the page text and its
// excerpt in a snapshot) falls between characters: one starting with a one-unit character before
// characters of two UTF-16 units would otherwise end on half of one, which the host cannot read.
TEST(DriverSnapshot, CutsNeverSplitACharacter) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  std::string smiles;
  for (int i = 0; i < 9000; ++i)
    smiles += "\xF0\x9F\x98\x80";
  const std::string page =
      "<!doctype html><html><head><meta charset=utf-8><title>Smiles</title></head><body>"
      "<button title=\"b" +
      smiles.substr(0, 4 * 200) + "\">x</button><p>p" + smiles + "</p></body></html>";
  rig.open("s", rig.serve("/smiles", page));
  json::value snap = answer_of(rig.eval("s", "window.__BV_AGENT__.snapshot()"));
  ASSERT_TRUE(snap.is_object());
  const auto& button = snap.at("elements").as_array().at(0);
  EXPECT_EQ(characters(button.at("text").as_string()), 120u);
  EXPECT_EQ(characters(button.at("attrs").at("title").as_string()), 160u);
  EXPECT_EQ(characters(snap.at("text").as_string()), 2500u);
  ASSERT_FALSE(snap.at("textRegions").as_array().empty());
  for (auto& region : snap.at("textRegions").as_array())
    EXPECT_LE(characters(region.at("text").as_string()), 120u);
  EXPECT_EQ(characters(snap.at("textRegions").as_array().at(0).at("text").as_string()), 120u);
  for (int limit : {120, 121, 8000}) {
    json::value text = answer_of(rig.eval("s", "window.__BV_AGENT__.text(" + std::to_string(limit) + ")"));
    ASSERT_TRUE(text.is_object()) << limit;
    EXPECT_EQ(characters(text.at("text").as_string()), std::size_t(limit)) << limit;
    EXPECT_EQ(text.at("truncated"), json::value(true)) << limit;
  }
}

TEST(DriverSnapshot, PageTextAndHighlight) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label =
      rig.open("t", rig.serve("/text",
                              "<!doctype html><title>Text</title><body><div style='white-space:pre'>"
                              "a\n\n\n\nb</div><button>one</button> <button>two</button></body>"));
  struct Case {
    std::string call;
    std::string text;
    bool truncated;
  };
  // Folding blank lines shortens the text without losing any of it: nothing was cut off then.
  const std::vector<Case> cases = {
      {"text(0)", "a\n\nb\none two", false},
      {"text(-5)", "a\n\nb\none two", false},
      {"text('100')", "a\n\nb\none two", false},
      {"text(12)", "a\n\nb\none two", false},
      {"text(3)", "a\n\n", true},
  };
  for (auto& c : cases) {
    json::value page = answer_of(rig.eval("t", "window.__BV_AGENT__." + c.call));
    EXPECT_EQ(page.at("text"), json::value(c.text)) << c.call;
    EXPECT_EQ(page.at("truncated"), json::value(c.truncated)) << c.call;
    EXPECT_EQ(page.at("title"), json::value("Text"));
  }
  const std::string count = "document.getElementById('bv-browser-overlay-root')?.children.length ?? -1";
  answer_of(rig.eval("t", "window.__BV_AGENT__.snapshot({highlight: true})"));
  EXPECT_EQ(rig.page(label, count), json::value(4));
  answer_of(rig.eval("t", "window.__BV_AGENT__.snapshot()"));
  EXPECT_EQ(rig.page(label, count), json::value(0));
  EXPECT_EQ(answer_of(rig.eval("t", "window.__BV_AGENT__.highlight(true)")), json::parse(R"({"ok":true})"));
  EXPECT_EQ(rig.page(label, count), json::value(4));
}

TEST(DriverRegion, SelectedByTheUsersMouseOrDismissedWithEscape) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open(
      "r",
      rig.serve("/region",
                "<!doctype html><title>Region</title><body style='margin:0'>"
                "<h1 style='margin:0;height:80px'>Heading</h1><div style='height:3000px'></div></body>"));
  auto select = [&](std::function<void()> user) {
    std::expected<std::string, std::string> answer;
    std::thread waiting([&] { answer = rig.eval("r", "window.__BV_AGENT__.selectRegion()"); });
    EXPECT_TRUE(fwtest::eventually([&] {
      return rig.page(label, "!!document.getElementById('bv-browser-select-root')") == json::value(true);
    }));
    user();
    waiting.join();
    EXPECT_EQ(rig.page(label, "!!document.getElementById('bv-browser-select-root')"), json::value(false));
    return answer_of(answer);
  };
  json::value clicked = select([&] {
    user_mouse(rig, label, "mousePressed", 20, 10);
    user_mouse(rig, label, "mouseReleased", 20, 10);
  });
  EXPECT_EQ(clicked.at("viewportArea"), json::parse(R"({"x":0,"y":0,"width":160,"height":60})"));
  EXPECT_EQ(clicked.at("target"), json::parse(R"({"tag":"h1","text":"Heading"})"));

  clicked = select([&] {
    user_mouse(rig, label, "mousePressed", 500, 300);
    user_mouse(rig, label, "mouseReleased", 500, 300);
  });
  EXPECT_EQ(clicked.at("viewportArea"), json::parse(R"({"x":420,"y":270,"width":160,"height":60})"));

  rig.page(label, "window.scrollTo(0, 1000); 0");
  json::value dragged = select([&] {
    user_mouse(rig, label, "mousePressed", 100, 100);
    user_mouse(rig, label, "mouseMoved", 200, 150);
    user_mouse(rig, label, "mouseReleased", 300, 200);
  });
  EXPECT_EQ(dragged.at("viewportArea"), json::parse(R"({"x":100,"y":100,"width":200,"height":100})"));
  EXPECT_EQ(dragged.at("area"), json::parse(R"({"x":100,"y":1100,"width":200,"height":100})"));
  EXPECT_EQ(dragged.at("viewport").at("scrollY"), json::value(1000));

  EXPECT_EQ(select([&] { user_key(rig, label, "Escape"); }), json::value(nullptr));
}

TEST(DriverKeepers, NewWindowLinksAndOpenStayInThePanel) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string landed = rig.serve("/landed", "<!doctype html><title>Landed</title><body>here</body>");
  const std::string label =
      rig.open("k", rig.serve("/keepers",
                              "<!doctype html><title>Keepers</title><body style='margin:0'>"
                              "<a href='" +
                                  landed +
                                  "' target='_NEW' style='display:block;height:40px'>go</a>"
                                  "<a href='mailto:x@example.com' target='_blank'>mail</a></body>"));
  user_mouse(rig, label, "mousePressed", 10, 10);
  user_mouse(rig, label, "mouseReleased", 10, 10);
  ASSERT_TRUE(
      fwtest::eventually([&] { return rig.page(label, "location.pathname") == json::value("/landed"); }));
  // History is kept, so Back works.
  rig.page(label, "history.back(); 0");
  ASSERT_TRUE(
      fwtest::eventually([&] { return rig.page(label, "location.pathname") == json::value("/keepers"); }));
  ASSERT_TRUE(rig.backend().wait_loaded(label));
  EXPECT_EQ(rig.page(label, "window.open('" + landed + "?open') === null"), json::value(true));
  ASSERT_TRUE(fwtest::eventually([&] { return rig.page(label, "location.search") == json::value("?open"); }));
}

constexpr const char* kActions = R"(<!doctype html><html><head><title>Act</title></head>
<body style="margin:0">
<button id="b" style="display:block;height:30px">Press</button>
<input id="t" style="display:block">
<select id="s"><option value="r"> Red </option><option value="g">Green</option></select>
<form id="f"><input id="fi" name="q"></form>
<a id="blank" href="#x" target="_blank" style="display:block">Blank link</a>
<div id="drag" style="position:absolute;left:100px;top:300px;width:60px;height:60px;background:red"></div>
<div style="height:3000px"></div>
<script>
  window.log = [];
  var b = document.getElementById('b');
  ['pointerover','pointerenter','mouseover','mouseenter','pointerdown','mousedown','pointerup','mouseup','click',
   'focus'].forEach(function (t) { b.addEventListener(t, function () { log.push(t); }); });
  window.dragLog = [];
  var d = document.getElementById('drag');
  ['pointerdown','mousedown','pointerup','mouseup'].forEach(function (t) {
    d.addEventListener(t, function (e) { dragLog.push(t + ':' + Math.round(e.clientX)); }); });
  d.addEventListener('pointermove', function () { if (dragLog[dragLog.length - 1] !== 'move') dragLog.push('move'); });
  window.submitted = 0;
  document.getElementById('f').addEventListener('submit', function (e) { e.preventDefault(); submitted++; });
</script></body></html>)";

class DriverActions : public ::testing::Test {
 protected:
  void SetUp() override { ctl::testing::reset(); }
  void TearDown() override { ctl::testing::reset(); }
};

TEST_F(DriverActions, InputThroughTheControlGate) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("x", rig.serve("/actions", kActions));
  {
    auto dir = *rig.handle.path().app_data_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "computer-control.json") << R"({"paused":false,"epoch":2,"error":null})";
  }
  auto act = [&](const std::string& call) {
    return answer_of(rig.eval("x", "window.__BV_AGENT__." + call, 2, "op-" + call.substr(0, 4)));
  };
  json::value snap = answer_of(rig.eval("x", "window.__BV_AGENT__.snapshot()"));
  const auto button = index_of(snap, "button", "Press");
  const auto input = index_of(snap, "input", "");
  const auto choice = index_of(snap, "select", "r");
  const auto blank = index_of(snap, "a", "Blank link");
  ASSERT_GE(button, 0);
  ASSERT_GE(input, 0);
  ASSERT_GE(choice, 0);
  ASSERT_GE(blank, 0);

  EXPECT_EQ(act("click(" + std::to_string(button) + ")"),
            json::parse(R"({"ok":true,"message":"click input dispatched to Press"})"));
  EXPECT_EQ(
      rig.page(label, "log"),
      json::parse(R"(["pointerover","pointerenter","mouseover","mouseenter","pointerdown","mousedown","focus",
                            "pointerup","mouseup","click"])"));
  EXPECT_EQ(act("click('3')"),
            json::parse(R"x({"ok":false,"message":"no element at index 3 (snapshot first)"})x"));
  EXPECT_EQ(act("click(" + std::to_string(blank) + ")").at("ok"), json::value(true));
  EXPECT_EQ(rig.page(label, "document.getElementById('blank').getAttribute('target')"),
            json::value("_blank"));

  EXPECT_EQ(act("type(" + std::to_string(input) + ", 'hello')"),
            json::parse(R"({"ok":true,"message":"typed \"hello\" into input"})"));
  EXPECT_EQ(rig.page(label, "document.getElementById('t').value"), json::value("hello"));
  EXPECT_EQ(act("type(" + std::to_string(choice) + ", 'x')"),
            json::parse("{\"ok\":false,\"message\":\"element " + std::to_string(choice) +
                        " is not a text field\"}"));

  EXPECT_EQ(act("select(" + std::to_string(choice) + ", 'Red')"),
            json::parse(R"({"ok":true,"message":"selected \"Red\""})"));
  EXPECT_EQ(rig.page(label, "document.getElementById('s').value"), json::value("r"));
  EXPECT_EQ(act("select(" + std::to_string(choice) + ", 'g')").at("ok"), json::value(true));
  EXPECT_EQ(act("select(" + std::to_string(choice) + ", 'Blue')").at("message"),
            json::value("option not found; available: Red | Green"));

  rig.page(label, "document.getElementById('fi').focus(); 0");
  EXPECT_EQ(act("pressKey('Enter')"), json::parse(R"({"ok":true,"message":"pressed Enter"})"));
  EXPECT_EQ(rig.page(label, "submitted"), json::value(1));

  EXPECT_EQ(act("scroll('down', null)"),
            json::parse(R"({"ok":true,"message":"scrolled down 600px","scrollY":600})"));
  EXPECT_EQ(act("scroll('sideways')"),
            json::parse(R"({"ok":true,"message":"scrolled sideways 600px","scrollY":600})"));
  EXPECT_EQ(act("scroll('up', 600)").at("scrollY"), json::value(0));

  EXPECT_EQ(act("drag(110, 310, 400, 320, 200)"),
            json::parse(R"({"ok":true,"message":"drag input dispatched","x":400,"y":320})"));
  EXPECT_EQ(rig.page(label, "dragLog"),
            json::parse(R"(["pointerdown:110","mousedown:110","move","pointerup:400","mouseup:400"])"));
  for (const char* refused : {"drag(110, 310, 400, 320, 99)", "drag(110, 310, 400, 320, 2001)",
                              "drag(110, 310, 400, 320, 150.5)"}) {
    auto answer = rig.eval("x", std::string("window.__BV_AGENT__.") + refused, 2, "op-d");
    EXPECT_EQ(answer,
              std::unexpected(std::string("Gesture duration must be between 100 and 2000 milliseconds")));
  }
  EXPECT_EQ(rig.eval("x", "window.__BV_AGENT__.drag(-1, 0, 5, 5)", 2, "op-d"),
            std::unexpected(std::string("Choose a point inside the visible browser viewport")));
}

TEST_F(DriverActions, PauseStopsADragAndReleasesTheButton) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label = rig.open("y", rig.serve("/drag", kActions));
  {
    auto dir = *rig.handle.path().app_data_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "computer-control.json") << R"({"paused":false,"epoch":4,"error":null})";
  }
  std::expected<std::string, std::string> dragged;
  std::thread dragging(
      [&] { dragged = rig.eval("y", "window.__BV_AGENT__.drag(110, 310, 600, 310, 2000)", 4, "op-drag"); });
  ASSERT_TRUE(
      fwtest::eventually([&] { return rig.page(label, "dragLog.includes('move')") == json::value(true); }));
  // One gated operation at a time: the second is refused, not queued.
  EXPECT_EQ(
      rig.eval("y", "window.__BV_AGENT__.scroll('down')", 4, "op-other"),
      std::unexpected(std::string("A browser gesture is still finishing; observe before trying again")));
  ctl::broadcast_control_state(rig.handle, true, 4);
  dragging.join();
  EXPECT_EQ(dragged, std::unexpected(
                         std::string("Browser control was stopped. Observe the page before a new action.")));
  json::value log = rig.page(label, "dragLog");
  ASSERT_FALSE(log.as_array().empty());
  EXPECT_TRUE(std::string(log.as_array().back().as_string()).starts_with("mouseup:")) << json::serialize(log);
  EXPECT_EQ(rig.page(label, "!!document.querySelector('[data-brevaro-pointer]')"), json::value(false));
  // The same epoch stays refused while paused; the next epoch is taken and clears the pause.
  EXPECT_EQ(rig.page(label, "window.__BV_AGENT__.controlled(4, 'n', async () => 1).catch(e => e.message)"),
            json::value("Browser control is paused or changed"));
  EXPECT_EQ(rig.page(label, "window.__BV_AGENT__.controlled(5, 'n', async () => 1)"), json::value(1));
}

}  // namespace

namespace {

// The page's half of the gate on its own, evaluated without the host's control call.
TEST(DriverGate, PushesCancellationsAndTheForgettingOfOldCancellations) {
  BPTEST_REQUIRE_BROWSER(browser);
  bptest::Rig rig(browser);
  const std::string label =
      rig.open("g", rig.serve("/gate-page", "<!doctype html><title>Gate</title><body>g</body>"));
  auto run = [&](const std::string& epoch, const std::string& id) {
    return rig.page(label, "window.__BV_AGENT__.controlled(" + epoch + ", " + id +
                               ", async () => 'ran').catch(e => e.message)");
  };
  const json::value refused("Browser control is paused or changed");
  const json::value ran("ran");
  rig.page(label, "window.__BV_AGENT__.controlState(5, false); 0");
  // Older epochs, text epochs and unsafe integers are not pushes at all.
  for (const char* ignored : {"4, true", "'9', true", "9007199254740992, true"})
    rig.page(label, std::string("window.__BV_AGENT__.controlState(") + ignored + "); 0");
  EXPECT_EQ(run("5", "'a'"), ran);
  EXPECT_EQ(run("4", "'a'"), refused);
  EXPECT_EQ(run("5", "7"), refused);
  EXPECT_EQ(run("5.5", "'a'"), refused);
  rig.page(label, "window.__BV_AGENT__.controlState(5, true); 0");
  EXPECT_EQ(run("5", "'a'"), refused);
  EXPECT_EQ(run("6", "'a'"), ran);  // a newer epoch is taken and clears the pause
  // A cancellation that comes first refuses its operation until 1000 others pushed it out.
  rig.page(label, "window.__BV_AGENT__.cancelControl('late'); 0");
  EXPECT_EQ(run("6", "'late'"), refused);
  rig.page(label, "for (let i = 0; i < 999; i++) window.__BV_AGENT__.cancelControl('x' + i); 0");
  EXPECT_EQ(run("6", "'late'"), refused);
  rig.page(label, "window.__BV_AGENT__.cancelControl('one more'); 0");
  EXPECT_EQ(run("6", "'late'"), ran);
  // The ticket's deadline: an operation that acts after 10 s of its acceptance is stopped.
  EXPECT_EQ(rig.page(label,
                     "(() => { const real = Date.now; let shift = 0; Date.now = () => real() + shift;"
                     " return window.__BV_AGENT__.controlled(6, 'slow', async () => { shift = 10001;"
                     " return window.__BV_AGENT__.scroll('down'); }).catch(e => e.message)"
                     ".finally(() => { Date.now = real; }); })()"),
            json::value("Browser control was stopped. Observe the page before a new action."));
}

}  // namespace
