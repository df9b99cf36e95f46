// The pet's rules: the text rules, the origin and navigation rule, the requester check on real
// webviews, the payload limits in their order, strict base64 and the pet PNG check.

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "companion/policy.hpp"
#include "png_fixture.hpp"
#include "support/ipc_app.hpp"
#include "wire/wire.hpp"

namespace {

using namespace companion_window;
using namespace companion_window::policy;
using pettest::Png;

TEST(PetTextRules, LabelAndMessageText) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool label;
    bool message;
  };
  const std::string forty(40, 'a');
  const std::vector<Case> cases = {
      {"Tansy", 40, true, true},
      {forty, 40, true, true},
      {forty + "a", 40, false, false},
      {"   ", 40, false, false},
      {"\xc2\xa0", 40, false, false},       // a no-break space is white space
      {"\xc3\xa9\xc3\xa9", 2, true, true},  // code points, not bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, false, false},
      {"line\nbreak", 40, false, true},
      {"tab\there", 40, false, true},
      {"cr\rhere", 40, false, true},
      {"bell\x07", 40, false, false},
      {"del\x7f", 40, false, false},
      {"next\xc2\x85line", 40, false, false},  // U+0085 is a control character
      {"  padded  ", 10, true, true},          // the limit counts the untrimmed text
      {"  padded  ", 9, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_text(c.text, c.limit), c.label) << c.text;
    EXPECT_EQ(valid_message(c.text, c.limit), c.message) << c.text;
  }
  EXPECT_TRUE(valid_message(std::string(5000, 'x')));
  EXPECT_FALSE(valid_message(std::string(5001, 'x')));
}

TEST(PetNavigation, OnlyTheTwoWindowsOnTheApplicationsOwnOrigin) {
  struct Case {
    std::string webview, window, url;
    bool main;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"main", "main", "http://app.localhost/index.html", true, true},
      {"main", "main", "app://localhost/index.html?tab=2#top", true, true},
      {"main", "main", "HTTP://APP.LOCALHOST/", true, true},
      {"main", "main", "http://app.localhost:80/index.html", true, true},  // the default port is none
      {"main", "main", "http://app.localhost:8080/index.html", true, false},
      {"main", "main", "http://user@app.localhost/index.html", true, false},
      {"main", "main", "http://:secret@app.localhost/index.html", true, false},
      {"main", "main", "https://app.localhost/index.html", true, false},  // nothing of ours serves it
      {"main", "main", "http://evil.example/index.html", true, false},
      {"main", "main", "app://elsewhere/index.html", true, false},
      {"main-2", "main-2", "http://app.localhost/index.html", true, false},
      {"panel", "main", "http://app.localhost/index.html", true, false},
      {"main", "main", "http://app.localhost/index.html", false, false},
      {"companion-window", "companion-window", "http://app.localhost/companion-window.html", false, true},
      {"companion-window", "companion-window", "app://localhost/companion-window.html", false, true},
      {"companion-window", "companion-window", "http://app.localhost/companion-window.html?", false, false},
      {"companion-window", "companion-window", "http://app.localhost/companion-window.html#a", false, false},
      {"companion-window", "companion-window", "http://app.localhost/index.html", false, false},
      {"companion-window", "companion-window", "http://app.localhost/companion-window.html", true, false},
  };
  for (const auto& c : cases) {
    auto url = net::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(navigation_allowed(c.webview, c.window, *url, c.main), c.allowed)
        << c.webview << " in " << c.window << " at " << c.url;
  }
  EXPECT_TRUE(pet_navigation_handler("http://app.localhost/companion-window.html"));
  EXPECT_FALSE(pet_navigation_handler("https://example.com/"));
  EXPECT_FALSE(pet_navigation_handler("not a url"));
}

TEST(PetRequester, TheCheckReadsTheWebviewsOwnLabelsAndPage) {
  ipctest::TestApp app{ipc::CommandTable{}};
  auto& h = app.handle;
  ASSERT_TRUE(h.create_window("main-2", framework::WebviewUrl::app("/index.html")));
  ASSERT_TRUE(
      h.get_window("main")->add_child_webview("panel", framework::WebviewUrl::app("/index.html"), {}, {}));
  ASSERT_TRUE(h.create_window("companion-window", framework::WebviewUrl::app("/companion-window.html")));
  auto check = [&](std::string_view label, ExpectedWindow expected) {
    return check_requester(framework::Webview(h, std::string(label)), expected);
  };
  EXPECT_TRUE(check("main", ExpectedWindow::main));
  EXPECT_EQ(check("main", ExpectedWindow::pet), std::unexpected(std::string(refused_text)));
  EXPECT_EQ(check("main-2", ExpectedWindow::main), std::unexpected(std::string(refused_text)));
  EXPECT_EQ(check("panel", ExpectedWindow::main), std::unexpected(std::string(refused_text)));
  EXPECT_TRUE(check("companion-window", ExpectedWindow::pet));
  EXPECT_EQ(check("gone", ExpectedWindow::main), std::unexpected(std::string(unverified_text)));
  // The main window that left the application's origin is no longer the main window.
  ASSERT_TRUE(h.get_webview("main")->navigate(framework::WebviewUrl::external("https://example.com/")));
  EXPECT_EQ(check("main", ExpectedWindow::main), std::unexpected(std::string(refused_text)));
}

TEST(PetBase64, StrictStandardForm) {
  EXPECT_EQ(base::base64_decode(""), std::optional<std::string>(""));
  EXPECT_EQ(base::base64_decode("Zm9vYg=="), std::optional<std::string>("foob"));
  EXPECT_EQ(base::base64_decode("Zm9vYmE="), std::optional<std::string>("fooba"));
  EXPECT_EQ(base::base64_decode("+/8="), std::optional<std::string>("\xfb\xff"));
  for (std::string_view bad : {"Zm9vYg", "Zm9vYh==", "Zm9vYmF=", "Zm9v\nYg==", "Zm9v Yg==", "-_8=", "Zg=A",
                               "=Zg=", "Z===", "Zm9v===="})
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
}

TEST(PetPng, ChunkWalk) {
  struct Case {
    std::string text;
    std::string answer;  // empty: accepted
  };
  const std::string ok;
  Png tiny;
  tiny.width = 1;
  tiny.height = 1;
  Png wide;
  wide.width = 513;
  Png zero;
  zero.height = 0;
  Png text_chunk;
  text_chunk.before_data = {pettest::chunk("tEXt", "k\0v")};
  Png animated;
  animated.before_data = {pettest::chunk("acTL", std::string(8, '\0'))};
  Png palette;
  palette.before_data = {pettest::chunk("PLTE", "\0\0\0"), pettest::chunk("tRNS", "\0")};
  Png second_header;
  second_header.before_data = {pettest::header(4, 4)};
  // Both padded to the smallest accepted size, so that only their structure is at fault.
  Png no_data;
  no_data.data = false;
  no_data.before_data = {pettest::chunk("PLTE", std::string(3, '\0'))};
  Png after_end;
  after_end.trailing = "x";
  Png cut;
  cut.end = false;
  cut.before_data = {pettest::chunk("PLTE", std::string(3, '\0'))};
  std::string bad_crc = Png{}.bytes();
  bad_crc[29] ^= 0x5a;  // inside the header's CRC
  std::string no_header = "\x89PNG\r\n\x1a\n" + pettest::chunk("IDAT", std::string(13, '\0')) +
                          pettest::chunk("IDAT") + pettest::chunk("IEND");
  std::string long_chunk = Png{}.bytes();
  long_chunk[8 + 25] = '\x7f';  // the image data's length: far beyond the end
  const std::vector<Case> cases = {
      {Png{}.url(), ok},
      {tiny.url(), ok},
      {palette.url(), ok},
      {Png::data_url(bad_crc), ok},
      {"data:image/png;base64," + std::string(360000 - 22 + 1, 'A'), "Use a static PNG smaller than 256 KiB"},
      {"data:image/jpeg;base64,AAAA", "Custom pets must be local PNG data"},
      {"DATA:IMAGE/PNG;BASE64," + base::base64_encode(Png{}.bytes()), "Custom pets must be local PNG data"},
      {"data:image/png;base64,", "The pet PNG is invalid or too large"},
      {"data:image/png;base64,iVBORw0KGgo", "The pet PNG is invalid"},
      {Png{}.url().substr(0, 40) + "\n" + Png{}.url().substr(40), "The pet PNG is invalid"},
      {Png::data_url("\x89PNG\r\n\x1a\n" + std::string(60, '\0')).replace(22, 1, "j"),
       "The pet PNG is invalid or too large"},
      {Png::data_url(std::string(64, 'x')), "The pet PNG is invalid or too large"},
      {Png::data_url(no_header), "The pet PNG has no valid image header"},
      {wide.url(), "Use a pet image up to 512 × 512 pixels"},
      {zero.url(), "Use a pet image up to 512 × 512 pixels"},
      {second_header.url(), "The pet PNG has an invalid image header"},
      {text_chunk.url(), "Import the static PNG again to remove unsupported metadata"},
      {animated.url(), "Import the static PNG again to remove unsupported metadata"},
      {no_data.url(), "The pet PNG is incomplete"},
      {after_end.url(), "The pet PNG is incomplete"},
      {cut.url(), "The pet PNG is incomplete"},
      {Png::data_url(long_chunk), "The pet PNG is incomplete"},
  };
  for (const auto& c : cases) {
    auto r = validate_pet_png(c.text);
    if (c.answer.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.answer)) << c.text.substr(0, 60);
    }
  }
  // The accepted image comes back decoded, ready for the sprite rule.
  EXPECT_EQ(validate_pet_png(Png{}.url()), Png{}.bytes());
}

CompanionWindowPayload payload_of(std::string_view json) {
  auto p = wire::from_json<CompanionWindowPayload>(json);
  EXPECT_TRUE(p) << json;
  return p ? *p : CompanionWindowPayload{};
}

TEST(PetPayload, LimitsInTheirOrder) {
  const std::string base = R"({"selected":"tansy","name":"Tansy","size":80,"tasks":[)"
                           R"({"id":"t1","title":"Essay","state":"working","label":"Draft"}]})";
  auto with = [&](std::string_view extra) {
    std::string s = base;
    s.pop_back();
    return s + "," + std::string(extra) + "}";
  };
  auto task = [](int i, std::string_view title = "T") {
    return R"({"id":"t)" + std::to_string(i) + R"(","title":")" + std::string(title) +
           R"(","state":"idle","label":"L"})";
  };
  auto tasks = [&](int n) {
    std::string s = R"("tasks":[)";
    for (int i = 0; i < n; ++i)
      s += (i ? "," : "") + task(i);
    return s + "]";
  };
  auto list = [](int n, auto item) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
      s += (i ? "," : "") + item(i);
    return s + "]";
  };
  auto context = [](int i) {
    return R"({"token":"c)" + std::to_string(i) + R"(","kind":"project","label":"P"})";
  };
  auto line = [](int i) { return R"({"id":"l)" + std::to_string(i) + R"(","role":"user","text":"hi"})"; };
  const std::string custom =
      R"({"selected":"custom","name":"Mine","size":80,"tasks":[],"image":")" + Png{256, 256}.url() + "\"";
  auto custom_with = [&](std::string_view extra) {
    return custom + (extra.empty() ? "" : ",") + std::string(extra) + "}";
  };
  auto voice = [](std::string_view fields) {
    return R"("voice":{"token":"v","label":"Voice","active":true)" + std::string(fields.empty() ? "" : ",") +
           std::string(fields) + "}";
  };
  struct Case {
    std::string payload;
    std::string answer;  // empty: valid
  };
  const std::vector<Case> cases = {
      {base, ""},
      {with(R"("locale":"en")"), ""},
      {with(R"("locale":"zht")"), ""},
      {with(R"("locale":"EN")"), "The desktop pet language is invalid"},
      {R"({"selected":"Tansy","name":" ","size":0,"tasks":[],"locale":"en-US"})",
       "The desktop pet language is invalid"},
      {R"({"selected":"tansy","name":"T","size":47,"tasks":[]})", "The desktop pet presentation is invalid"},
      {R"({"selected":"tansy","name":"T","size":48,"tasks":[]})", ""},
      {R"({"selected":"tansy","name":"T","size":128,"tasks":[]})", ""},
      {R"({"selected":"tansy","name":"T","size":129,"tasks":[]})", "The desktop pet presentation is invalid"},
      {R"({"selected":"tansy","name":")" + std::string(40, 'n') + R"(","size":80,"tasks":[]})", ""},
      {R"({"selected":"tansy","name":")" + std::string(41, 'n') + R"(","size":80,"tasks":[]})",
       "The desktop pet presentation is invalid"},
      {R"({"selected":"tansy","name":"   ","size":80,"tasks":[]})",
       "The desktop pet presentation is invalid"},
      {R"({"selected":"tansy","name":"T","size":80,)" + tasks(12) + "}", ""},
      {R"({"selected":"Tansy","name":"T","size":80,)" + tasks(13) + "}",
       "The desktop pet presentation is invalid"},
      {R"({"selected":"Tansy","name":"T","size":80,"tasks":[]})", "Choose a known pet"},
      {R"({"selected":"custom","name":"T","size":80,"tasks":[]})", "Custom pets require a local PNG image"},
      {with(R"("image":"x")"), "Custom pets require a local PNG image"},
      {R"({"selected":"null","name":"T","size":80,"tasks":[)" + task(1) + "," + task(1, "Other") + "]}",
       "The desktop task list is invalid"},
      {R"({"selected":"null","name":"T","size":80,"tasks":[{"id":"a","title":"T","state":"idle","label":"L"},)"
       R"({"id":"A","title":"T","state":"idle","label":"L"}]})",
       ""},
      {R"({"selected":"null","name":"T","size":80,"tasks":[)" + task(1, "two\\nlines") + "]}",
       "The desktop task list is invalid"},
      {R"({"selected":"custom","name":"Mine","size":80,"image":"data:image/png;base64,!","tasks":[)" +
           task(1) + "," + task(1) + "]}",
       "The desktop task list is invalid"},
      {with(R"("currentTaskID":"t1")"), ""},
      {with(R"("currentTaskID":"t2")"), "The current pet task is no longer available"},
      {R"({"selected":"tansy","name":"T","size":80,"tasks":[],"currentTaskID":"t1"})",
       "The current pet task is no longer available"},
      {with(R"("context":)" + list(64, context)), ""},
      {with(R"("context":)" + list(65, context)), "The pet context selection is invalid"},
      {with(R"("context":[{"token":"c","kind":"tool","label":"L"},{"token":"c","kind":"tool","label":"M"}])"),
       "The pet context selection is invalid"},
      {with(R"("context":[{"token":"c","kind":"tool","label":"L","detail":")" + std::string(301, 'd') +
            R"("}])"),
       "The pet context selection is invalid"},
      {with(voice(R"("working":64)")), ""},
      {with(voice(R"("working":65)")), "The pet voice task count is invalid"},
      {with(R"("voice":{"token":"v","label":")" + std::string(101, 'l') + R"(","active":true})"),
       "The pet voice control is invalid"},
      {with(voice(R"("attention":" ")")), "The pet voice control is invalid"},
      {with(voice(R"("submission":{"id":"","state":"sent"})")), "The pet voice submission is invalid"},
      {with(voice(R"("transcript":)" + list(12, line))), ""},
      {with(voice(R"("transcript":)" + list(13, line))), "The pet voice transcript is invalid"},
      {with(voice(R"("transcript":[{"id":"1","role":"user","text":"tab\there\nand a line"}])")), ""},
      {with(voice(R"("transcript":[{"id":"1","role":"user","text":"bell\u0007"}])")),
       "The pet voice transcript is invalid"},
      {with(voice(
           R"("transcript":[{"id":"1","role":"user","text":"a"},{"id":"1","role":"user","text":"b"}])")),
       "The pet voice transcript is invalid"},
      {custom_with(""), ""},
      {R"({"selected":"custom","name":"Mine","size":80,"tasks":[],"image":"data:image/jpeg;base64,AAAA"})",
       "Custom pets must be local PNG data"},
      {custom_with(R"("sprite":{"columns":4,"rows":4,"frames":16,"fps":12})"), ""},
      {custom_with(R"("sprite":{"columns":4,"rows":4,"frames":16,"fps":13})"),
       "The pet sprite animation is invalid"},
      {custom_with(R"("sprite":{"columns":0,"rows":4,"frames":1,"fps":1})"),
       "The pet sprite animation is invalid"},
      {with(R"("sprite":{"columns":1,"rows":1,"frames":1,"fps":1})"), "The pet sprite animation is invalid"},
      {custom_with(R"("sprite":{"columns":4,"rows":5,"frames":4,"fps":1})"), "Use up to 16 pet sprite cells"},
      {custom_with(R"("sprite":{"columns":16,"rows":16,"frames":1,"fps":1})"),
       "Use up to 16 pet sprite cells"},
      {custom_with(R"("sprite":{"columns":2,"rows":2,"frames":5,"fps":1})"), "Use up to 16 pet sprite cells"},
      {custom_with(R"("sprite":{"columns":3,"rows":3,"frames":1,"fps":1})"),
       "Pet sprite cells must be square and divide the PNG evenly"},
      {custom_with(R"("sprite":{"columns":2,"rows":1,"frames":1,"fps":1})"),
       "Pet sprite cells must be square and divide the PNG evenly"},
  };
  for (const auto& c : cases) {
    auto r = validate_payload(payload_of(c.payload));
    if (c.answer.empty())
      EXPECT_TRUE(r) << c.payload.substr(0, 120) << ": " << r.error();
    else
      EXPECT_EQ(r, std::unexpected(c.answer)) << c.payload.substr(0, 120);
  }
}

}  // namespace
