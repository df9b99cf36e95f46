// The host half of the title transport on its own: the chunk machine, the scripts the host hands
// to pages, and which markers may complete which evaluation.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "browser_panel/evaluation.hpp"
#include "browser_panel/panel_state.hpp"
#include "support/app_rig.hpp"

namespace {

namespace bp = browser_panel;
namespace json = boost::json;

TEST(ChunkMachine, StepsOfATransfer) {
  bp::ChunkSlots slots;
  EXPECT_EQ(std::get<bp::CompleteTransfer>(bp::start_chunk_transfer(0, slots)).text, "");
  auto empty = bp::parse_result_marker("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("parse marker: "));

  // A forged header cannot make the host reserve memory without bound.
  auto huge = bp::start_chunk_transfer(UINT64_MAX, slots);
  EXPECT_TRUE(std::get<bp::FailTransfer>(huge).error.starts_with("chunked result too large"));
  EXPECT_TRUE(slots.empty());
  EXPECT_TRUE(std::holds_alternative<bp::PullChunk>(bp::start_chunk_transfer(bp::max_result_chunks, slots)));

  const std::string text = R"({"ok":true,"result":"h\u00e9llo","id":"bv1"})";
  const std::string b64 = base::base64_encode(text);
  ASSERT_EQ(std::get<bp::PullChunk>(bp::start_chunk_transfer(3, slots)).seq, 0u);
  const std::size_t third = (b64.size() + 2) / 3;
  // Out of order: the lowest missing chunk is pulled next; repeats and chunks past the end do nothing.
  EXPECT_EQ(std::get<bp::PullChunk>(bp::store_chunk(slots, 2, b64.substr(2 * third))).seq, 0u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bp::store_chunk(slots, 2, "AAAA")));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bp::store_chunk(slots, 3, "AAAA")));
  EXPECT_EQ(std::get<bp::PullChunk>(bp::store_chunk(slots, 0, b64.substr(0, third))).seq, 1u);
  EXPECT_EQ(std::get<bp::CompleteTransfer>(bp::store_chunk(slots, 1, b64.substr(third, third))).text, text);

  struct Case {
    std::string joined;
    std::string error_start;
  };
  const std::vector<Case> failures = {
      {"abc", "decode chunked result: "},
      {"QR==", "decode chunked result: "},  // bits after the last byte: not the canonical text
      {"Zm9v\n", "decode chunked result: "},
      {base::base64_encode(std::string("\xC3\x28", 2)), "chunked result not utf-8: "},
  };
  for (auto& c : failures) {
    bp::ChunkSlots one;
    (void)bp::start_chunk_transfer(1, one);
    auto step = bp::store_chunk(one, 0, c.joined);
    ASSERT_TRUE(std::holds_alternative<bp::FailTransfer>(step)) << c.joined;
    EXPECT_TRUE(std::get<bp::FailTransfer>(step).error.starts_with(c.error_start)) << c.joined;
  }
}

TEST(HostScripts, ExactForms) {
  EXPECT_EQ(bp::chunk_pull_script(12), "window.__BV_CHUNK__(12);");
  EXPECT_EQ(bp::controlled_expression(7, "op \"1\"", "window.__BV_AGENT__.click(3)"),
            R"(window.__BV_AGENT__.controlled(7, "op \"1\"", async () => (window.__BV_AGENT__.click(3))))");
  // The restore is a JSON string literal with the line separators a script cannot hold escaped.
  EXPECT_EQ(bp::title_restore_script("a\"b\\c\nd\xE2\x80\xA8</title>"),
            "document.title = \"a\\\"b\\\\c\\nd\\u2028\\u003c/title>\";");
  const std::string id = bp::new_eval_id();
  ASSERT_EQ(id.size(), 34u);
  EXPECT_TRUE(id.starts_with("bv"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  EXPECT_NE(bp::eval_wrapper("b\"v1", "1").find("\"bv1\""), std::string::npos);
}

TEST(MarkerReading, KindsAndPayloadTypes) {
  // "ok" decides first, then "chunk_b64", then "chunks"; a repeated key keeps its last value.
  auto result = bp::parse_result_marker(R"({"chunks":2,"ok":false,"id":"x","id":"y","error":"e"})");
  ASSERT_TRUE(result);
  auto& payload = std::get<bp::EvalPayload>(*result);
  EXPECT_EQ(payload.id, "y");
  EXPECT_FALSE(payload.ok);
  EXPECT_EQ(payload.error, "e");
  auto chunk = bp::parse_result_marker(R"({"chunks":2,"chunk_b64":"QQ==","chunk_seq":1,"id":5})");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(std::get<bp::ChunkMarker>(*chunk).id, "");
  EXPECT_EQ(std::get<bp::ChunkMarker>(*chunk).seq, 1u);
  auto header = bp::parse_result_marker(R"({"chunks":3,"chunk_size":700,"id":"bv9"})");
  ASSERT_TRUE(header);
  EXPECT_EQ(std::get<bp::HeaderMarker>(*header).chunks, 3u);

  struct Case {
    std::string text;
    std::string error_start;
  };
  const std::vector<Case> refused = {
      {R"({"ok":"yes"})", "parse eval result: "},
      {R"({"ok":true,"id":3})", "parse eval result: "},
      {R"({"ok":true,"title":false})", "parse eval result: "},
      {R"({"chunk_b64":"A","chunk_seq":-1})", "chunk missing numeric chunk_seq (raw: "},
      {R"({"chunk_b64":"A","chunk_seq":1.5})", "chunk missing numeric chunk_seq (raw: "},
      {R"({"chunk_b64":1,"chunk_seq":1})", "chunk_b64 not a string (raw: "},
      {R"({"chunks":-2})", "header chunks not a number (raw: "},
  };
  for (auto& c : refused) {
    auto read = bp::parse_result_marker(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
    EXPECT_TRUE(read.error().ends_with("(raw: " + c.text + ")")) << read.error();
  }
}

// Outcomes come only from the panel an evaluation was handed to, and a chunked payload answers only
// its own transfer.
TEST(MarkerRouting, ForgedMarkersCompleteNothing) {
  testrig::App app;
  bp::BrowserPanelState state;
  auto wait = [&](const std::string& id, const std::string& label) {
    auto [sender, receiver] = runtime::oneshot<bp::EvalOutcome>();
    state.registry.lock_ignoring_poison()->evals[id] =
        bp::PendingEval{std::move(sender), std::nullopt, label};
    return std::move(receiver);
  };
  auto a = wait("bv-a", "bv-browser-panel-a");
  bp::on_title_changed(app.handle, state, "bv-browser-panel-b",
                       R"(__BV_BROWSER_RESULT__:{"ok":true,"result":1,"id":"bv-a"})");
  EXPECT_EQ(a.try_recv().error(), runtime::TryRecvError::empty);
  bp::on_title_changed(app.handle, state, "bv-browser-panel-a",
                       R"(__BV_BROWSER_RESULT__:{"ok":true,"result":1,"id":"bv-a"})");
  auto got = a.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, json::value(1));

  auto c = wait("bv-c", "bv-browser-panel-c");
  const std::string other = base::base64_encode(std::string(R"({"ok":true,"result":2,"id":"bv-other"})"));
  bp::on_title_changed(app.handle, state, "bv-browser-panel-c",
                       R"(__BV_BROWSER_RESULT__:{"id":"bv-c","chunks":1})");
  // The panel's webview is gone: the pull fails the transfer at once.
  auto closed = c.try_recv();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->error(), bp::closed_during_transfer_text);

  auto window = app.handle.create_window("main", framework::WebviewUrl::app("/index.html"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->add_child_webview("bv-browser-panel-d",
                                        framework::WebviewUrl::external("https://d.example/"), {}, {}));
  auto d = wait("bv-d", "bv-browser-panel-d");
  bp::on_title_changed(app.handle, state, "bv-browser-panel-d",
                       R"(__BV_BROWSER_RESULT__:{"id":"bv-d","chunks":1})");
  EXPECT_EQ(app.handle.get_webview("bv-browser-panel-d")->snapshot()->evaluated.back(),
            "window.__BV_CHUNK__(0);");
  bp::on_title_changed(app.handle, state, "bv-browser-panel-d",
                       R"(__BV_BROWSER_RESULT__:{"id":"bv-d","chunk_seq":0,"chunk_b64":")" + other + "\"}");
  auto mixed = d.try_recv();
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->error(), bp::not_a_result_text);
}

}  // namespace
