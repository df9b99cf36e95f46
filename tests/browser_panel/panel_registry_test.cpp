// The panel registry: labels, the URL an open takes, forgetting a panel, handing over evaluations.

#include <gtest/gtest.h>

#include "browser_panel/panel_state.hpp"
#include "framework/headless.hpp"
#include "runtime/runtime.hpp"
#include "support/app_rig.hpp"

namespace panel_registry_tests {

using namespace browser_panel;

TEST(PanelLabels, OneHyphenPerCharacterThatIsNotAnAsciiLetterOrDigit) {
  struct Case {
    std::string id, label;
  };
  const Case cases[] = {
      {"tab-1", "bv-browser-panel-tab-1"},
      {"Tab_2", "bv-browser-panel-Tab-2"},
      {"\xc3\xbc"
       "1",
       "bv-browser-panel--1"},  // ü is one character, two bytes
      {"", "bv-browser-panel-"},
      {"web-1765800000000-3", "bv-browser-panel-web-1765800000000-3"},
      {"chat-split", "bv-browser-panel-chat-split"},
      {"a b/c\xe2\x82\xac", "bv-browser-panel-a-b-c-"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(panel_label(c.id), c.label) << c.id;
  EXPECT_EQ(panel_label("a.b"), panel_label("a_b"));
  EXPECT_EQ(panel_label("a.b"), panel_label("a-b"));
}

TEST(TakeOpenUrl, PendingFirstThenCommittedThenGiven) {
  RegistryContents r;
  EXPECT_EQ(take_open_url(r, "a", "https://given/"), "https://given/");
  r.committed_urls[panel_label("a")] = "https://committed/";
  EXPECT_EQ(take_open_url(r, "a", "https://given/"), "https://committed/");
  EXPECT_EQ(r.committed_urls.size(), 1u);  // the entry stays
  r.pending_url = "https://pending/";
  // The pending URL goes to whichever panel opens next, and only once.
  EXPECT_EQ(take_open_url(r, "b", "https://given/"), "https://pending/");
  EXPECT_FALSE(r.pending_url);
  EXPECT_EQ(take_open_url(r, "b", "https://given/"), "https://given/");
}

TEST(ForgetPanel, RemovesTheLabelsEntriesAndOnlyItsOwnAttachment) {
  BrowserPanelState state;
  {
    auto r = state.registry.lock();
    (*r)->attached_label = panel_label("a");
    (*r)->pending_url = "https://pending/";
    for (std::string id : {"a", "b"}) {
      (*r)->titles[panel_label(id)] = "t";
      (*r)->committed_urls[panel_label(id)] = "u";
      (*r)->loaded[panel_label(id)] = true;
    }
  }
  forget_panel(state, panel_label("b"));
  {
    auto r = state.registry.lock();
    EXPECT_EQ((*r)->attached_label, panel_label("a"));
    EXPECT_FALSE((*r)->titles.contains(panel_label("b")));
    EXPECT_TRUE((*r)->titles.contains(panel_label("a")));
  }
  forget_panel(state, panel_label("a"));
  forget_panel(state, panel_label("a"));  // nothing left: no error
  auto r = state.registry.lock();
  EXPECT_FALSE((*r)->attached_label);
  EXPECT_TRUE((*r)->titles.empty() && (*r)->committed_urls.empty() && (*r)->loaded.empty());
  EXPECT_EQ((*r)->pending_url, "https://pending/");
}

TEST(ResolveEval, HandsTheOutcomeOverOnceAndDropsUnknownIds) {
  BrowserPanelState state;
  auto pair = runtime::oneshot<EvalOutcome>();
  {
    auto r = state.registry.lock();
    (*r)->evals["bv1"] = PendingEval{std::move(pair.sender), std::nullopt};
  }
  resolve_eval(state, "other", boost::json::value(1));
  resolve_eval(state, "bv1", boost::json::value(2));
  resolve_eval(state, "bv1", boost::json::value(3));
  auto got = pair.receiver.blocking_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, boost::json::value(2));
  EXPECT_TRUE((*state.registry.lock())->evals.empty());

  // A waiter that stopped waiting: the outcome is dropped without a fault.
  auto gone = runtime::oneshot<EvalOutcome>();
  (*state.registry.lock())->evals["bv2"] = PendingEval{std::move(gone.sender), std::nullopt};
  gone.receiver = {};
  resolve_eval(state, "bv2", std::unexpected(std::string("late")));
}

TEST(WebviewFor, ByIdOrTheAttachedPanelWhileItsWebviewLives) {
  testrig::App rig;
  auto app = rig.handle;
  BrowserPanelState state;
  EXPECT_FALSE(webview_for(app, state, std::nullopt));  // never attached
  auto main = app.create_window("main", framework::WebviewUrl::app("/index.html"));
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->add_child_webview(panel_label("a"), framework::WebviewUrl::external("https://a.test/"),
                                      {0, 0}, {10, 10}));
  EXPECT_EQ(webview_for(app, state, std::string("a"))->label(), panel_label("a"));
  EXPECT_FALSE(webview_for(app, state, std::string("b")));
  (*state.registry.lock())->attached_label = panel_label("a");
  EXPECT_EQ(webview_for(app, state, std::nullopt)->label(), panel_label("a"));
  // Gone without a close through the panel: the attached label still names it, and finds nothing.
  ASSERT_TRUE(app.get_webview(panel_label("a"))->close());
  EXPECT_FALSE(webview_for(app, state, std::nullopt));
  EXPECT_EQ((*state.registry.lock())->attached_label, panel_label("a"));
}

}  // namespace panel_registry_tests
