// The desktop's clipboard through GTK, checked against another X client (xclip): what this process
// writes, another program reads, and the other way round, from GTK's thread and from others.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "framework/backend.hpp"
#include "framework_webkitgtk/gtk_clipboard.hpp"
#include "framework_webkitgtk/webkitgtk_backend.hpp"
#include "gtk_rig.hpp"
#include "plugins/clipboard.hpp"
#include "support/app_rig.hpp"
#include "support/png.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using framework::ClipboardImage;

// What another client reads from the clipboard as `type` (its exit code and bytes), while this
// process turns its loop to answer it.
displaytest::ToolResult read_elsewhere(const std::string& type) {
  auto done = gtkrig::while_pumping([&] {
    return displaytest::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", type}, {},
                                 std::chrono::seconds(10));
  });
  EXPECT_TRUE(done) << done.error();
  return done ? *done : displaytest::ToolResult{};
}

// Another client holding the clipboard with `bytes` as `type`, until something else takes it.
class HeldElsewhere {
 public:
  HeldElsewhere(const std::string& type, const std::string& bytes) {
    std::string tmpl = (fs::temp_directory_path() / "clipboard-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    ::close(fd);
    file_ = tmpl;
    std::ofstream(file_, std::ios::binary) << bytes;
    GError* error = nullptr;
    process_ = g_subprocess_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
        "xclip", "-selection", "clipboard", "-quiet", "-t", type.c_str(), "-i", file_.c_str(), nullptr);
    if (process_ == nullptr) {
      ADD_FAILURE() << "xclip did not start: " << (error ? error->message : "");
      if (error)
        g_error_free(error);
      return;
    }
    // Ready once the clipboard offers the type (asked by a third client, which needs nothing of us).
    for (int i = 0; i < 400; ++i) {
      auto targets = displaytest::run_tool({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, {},
                                           std::chrono::seconds(5));
      if (targets && targets->exit_code == 0 && targets->out.find(type) != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "xclip never held the clipboard";
  }
  // The holder stops answering (it keeps the clipboard, as a hung program does).
  void freeze() {
    if (const gchar* id = process_ ? g_subprocess_get_identifier(process_) : nullptr) {
      pid_ = static_cast<pid_t>(std::atoi(id));
      ::kill(pid_, SIGSTOP);
    }
  }
  ~HeldElsewhere() {
    if (pid_ > 0)
      ::kill(pid_, SIGCONT);
    if (process_) {
      g_subprocess_force_exit(process_);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
    std::error_code ec;
    fs::remove(file_, ec);
  }

 private:
  GSubprocess* process_ = nullptr;
  pid_t pid_ = -1;
  fs::path file_;
};

// 3 x 2 pixels: opaque primaries, a translucent grey and a fully transparent one that keeps its colour.
ClipboardImage sample_image() {
  return ClipboardImage{3, 2, {255, 0,   0,   255, 0, 255, 0, 255, 0,   0,   255, 255,  //
                               128, 128, 128, 128, 1, 2,   3, 255, 250, 251, 252, 0}};
}

std::vector<std::uint8_t> rgba_of_png(const std::string& bytes, std::uint32_t& w, std::uint32_t& h) {
  std::vector<std::uint8_t> png(bytes.begin(), bytes.end());
  auto decoded = testpng::decode(png, SPNG_FMT_RGBA8);
  EXPECT_TRUE(decoded) << decoded.error();
  if (!decoded)
    return {};
  w = decoded->ihdr.width;
  h = decoded->ihdr.height;
  return decoded->pixels;
}

bool installed(const char* program) {
  gchar* found = g_find_program_in_path(program);
  g_free(found);
  return found != nullptr;
}

#define LYCEO_REQUIRE_XCLIP()                                                                    \
  if (!installed("xclip")) {                                                                     \
    if (::displaytest::under_ci())                                                               \
      FAIL() << "xclip is not installed (scripts/deps installs it)";                             \
    GTEST_SKIP() << "xclip is not installed (scripts/deps installs it): no second client reads"; \
  }

}  // namespace

// Text and an image written here are what another client reads, written from GTK's thread and
// from another thread alike.
TEST(GtkClipboard, WhatThisProgramWritesAnotherClientReads) {
  LYCEO_REQUIRE_GTK();
  LYCEO_REQUIRE_XCLIP();
  auto clipboard = framework_webkitgtk::make_gtk_clipboard();
  const std::string text = "Grüße, \"Lyceo\" — line 1\nline 2";

  auto written = gtkrig::while_pumping([&] { return clipboard->write_text(text); });
  ASSERT_TRUE(written) << written.error();
  auto read = read_elsewhere("UTF8_STRING");
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, text);

  ASSERT_TRUE(clipboard->write_image(sample_image()));
  read = read_elsewhere("image/png");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(rgba_of_png(read.out, w, h), sample_image().rgba);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  // One clipboard holds one thing: the image replaced the text.
  EXPECT_NE(read_elsewhere("UTF8_STRING").out, text);

  EXPECT_FALSE(clipboard->write_image(ClipboardImage{0, 0, {}}));
}

// GTK's thread asks and is answered from its loop, as it turns.
std::optional<std::string> requested_text(framework::PlatformClipboard& clipboard) {
  std::optional<std::optional<std::string>> got;
  clipboard.request_text([&](std::optional<std::string> text) { got = std::move(text); });
  EXPECT_TRUE(gtkrig::pump_until([&] { return got.has_value(); }));
  return got ? *got : std::nullopt;
}
framework::ClipboardImageRead requested_image(framework::PlatformClipboard& clipboard) {
  std::optional<framework::ClipboardImageRead> got;
  clipboard.request_image([&](framework::ClipboardImageRead image) { got = std::move(image); });
  EXPECT_TRUE(gtkrig::pump_until([&] { return got.has_value(); }));
  return got ? std::move(*got) : framework::ClipboardImageRead();
}

// What another client holds is read here: requested on GTK's thread (answered as its loop turns) and
// read from another thread (which waits for GTK's); a blocking read on GTK's thread itself answers
// nothing rather than turn the loop inside its caller. Cleared, the clipboard holds nothing.
TEST(GtkClipboard, WhatAnotherClientHoldsIsReadFromAnyThread) {
  LYCEO_REQUIRE_GTK();
  LYCEO_REQUIRE_XCLIP();
  auto clipboard = framework_webkitgtk::make_gtk_clipboard();
  {
    HeldElsewhere held("UTF8_STRING", "held by xclip ✓");
    EXPECT_EQ(requested_text(*clipboard), "held by xclip ✓");
    EXPECT_EQ(gtkrig::while_pumping([&] { return clipboard->read_text(); }), "held by xclip ✓");
    EXPECT_EQ(clipboard->read_text(), std::nullopt);
    auto image = requested_image(*clipboard);
    ASSERT_TRUE(image) << image.error();
    EXPECT_FALSE(*image);
  }
  {
    const ClipboardImage image = sample_image();
    const auto png =
        testpng::encode(image.width, image.height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, image.rgba);
    HeldElsewhere held("image/png", std::string(png.begin(), png.end()));
    auto here = requested_image(*clipboard);
    ASSERT_TRUE(here) << here.error();
    ASSERT_TRUE(*here);
    EXPECT_EQ((*here)->width, 3u);
    EXPECT_EQ((*here)->height, 2u);
    EXPECT_EQ((*here)->rgba, image.rgba);
    auto there = gtkrig::while_pumping([&] { return clipboard->read_image(); });
    ASSERT_TRUE(there);
    EXPECT_EQ(there->rgba, image.rgba);
  }
  {
    HeldElsewhere held("UTF8_STRING", "to be cleared");
    gtkrig::while_pumping([&] {
      clipboard->clear();
      return true;
    });
    EXPECT_FALSE(requested_text(*clipboard));
    EXPECT_NE(read_elsewhere("UTF8_STRING").exit_code, 0);
  }
}

// An image of more pixels than a read takes is refused with its own error, before it is decoded.
TEST(GtkClipboard, AnImageOfTooManyPixelsIsRefused) {
  LYCEO_REQUIRE_GTK();
  LYCEO_REQUIRE_XCLIP();
  auto clipboard = framework_webkitgtk::make_gtk_clipboard();
  const std::vector<std::uint8_t> grey(std::size_t(4097) * 4096, 200);
  const auto png = testpng::encode(4097, 4096, SPNG_COLOR_TYPE_GRAYSCALE, 8, grey);
  HeldElsewhere held("image/png", std::string(png.begin(), png.end()));
  auto read = requested_image(*clipboard);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), framework::kClipboardImageTooLarge);
  EXPECT_FALSE(gtkrig::while_pumping([&] { return clipboard->read_image(); }));
}

namespace {

class DesktopBackend : public framework::Backend {
 public:
  std::shared_ptr<framework::PlatformClipboard> clipboard() override { return clipboard_; }

 private:
  std::shared_ptr<framework::PlatformClipboard> clipboard_ = framework_webkitgtk::make_gtk_clipboard();
};

std::pair<bool, json::value> call(const framework::AppHandle& app, std::string cmd) {
  auto p = std::make_shared<std::promise<std::pair<bool, json::value>>>();
  auto f = p->get_future();
  app.invoke(
      framework::InvokeMessage{std::move(cmd), json::object(), "main", "main", "http://app.localhost/"},
      framework::InvokeResolver([p](bool ok, framework::Json v) {
        p->set_value({ok, std::move(v)});
      }));
  return gtkrig::while_pumping([&] { return f.get(); });
}

}  // namespace

// With a backend that reaches the desktop's clipboard, the clipboard facility reads and writes that
// one: a page's image read answers what another client holds, and native code's text reaches it.
TEST(GtkClipboard, TheClipboardFacilityUsesTheDesktopsClipboard) {
  LYCEO_REQUIRE_GTK();
  LYCEO_REQUIRE_XCLIP();
  testrig::App app({.plugins = {std::make_shared<plugins::clipboard::Plugin>()},
                    .backend = std::make_shared<DesktopBackend>(),
                    .run_loop = true});
  const ClipboardImage image{1, 1, {9, 8, 7, 255}};
  const auto png = testpng::encode(1, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, image.rgba);
  {
    HeldElsewhere held("image/png", std::string(png.begin(), png.end()));
    EXPECT_EQ(
        call(app.handle, "plugin:clipboard-manager|read_image"),
        std::pair(true, json::value(json::object{{"width", 1}, {"height", 1}, {"rgba", {9, 8, 7, 255}}})));
  }
  gtkrig::while_pumping([&] {
    app.handle.state<plugins::clipboard::Clipboard>().write_text("from the facility");
    return true;
  });
  EXPECT_EQ(read_elsewhere("UTF8_STRING").out, "from the facility");
  EXPECT_EQ(call(app.handle, "plugin:clipboard-manager|read_image"),
            std::pair(false, json::value(plugins::clipboard::kNoImage)));
}

// With the page engine the main thread is GTK's: a page's image read there asks the holder and lets
// the loop go on, so the jobs after it run in their turn (not inside the read), and a holder that
// never answers is answered for within the bound.
TEST(GtkClipboard, ASilentHolderNeitherHoldsTheMainThreadNorOutlastsTheBound) {
  LYCEO_REQUIRE_GTK();
  LYCEO_REQUIRE_XCLIP();
  fwtest::TempDir home;
  framework::AppBuilder builder;
  builder.backend(framework_webkitgtk::make_webkitgtk_backend(
      {framework::process_env(), [](std::string_view) {}, std::chrono::milliseconds(300)}));
  builder.plugin(std::make_shared<plugins::clipboard::Plugin>());
  builder.env(fwtest::env_of({{"HOME", home.path.string()}}));
  builder.reexec_on_restart(false);
  auto app = builder.build(framework::Context{});
  ASSERT_TRUE(app) << app.error();

  HeldElsewhere held("image/png", "not answered");
  held.freeze();
  std::optional<std::pair<bool, json::value>> answer;
  std::chrono::steady_clock::duration took{};
  std::atomic<int> depth_of_next_job{-1};
  EXPECT_EQ(fwtest::run_driven(
                *app,
                [&](framework::AppHandle& handle) {
                  auto p = std::make_shared<std::promise<std::pair<bool, json::value>>>();
                  auto f = p->get_future();
                  const auto started = std::chrono::steady_clock::now();
                  handle.invoke(
                      framework::InvokeMessage{"plugin:clipboard-manager|read_image", json::object(), "main",
                                               "main", "http://app.localhost/"},
                      framework::InvokeResolver([p](bool ok, framework::Json v) {
                        p->set_value({ok, std::move(v)});
                      }));
                  EXPECT_TRUE(handle.run_on_main_thread([&] { depth_of_next_job = g_main_depth(); }));
                  if (f.wait_for(std::chrono::seconds(8)) == std::future_status::ready) {
                    took = std::chrono::steady_clock::now() - started;
                    answer = f.get();
                  }
                  EXPECT_TRUE(fwtest::eventually([&] { return depth_of_next_job.load() >= 0; }));
                }),
            0);
  ASSERT_TRUE(answer) << "the read was not answered within 8 s";
  EXPECT_EQ(*answer, std::pair(false, json::value(plugins::clipboard::kNoImage)));
  EXPECT_LT(took, std::chrono::seconds(4));
  // The job queued behind the read ran from the loop itself, not from a loop turned inside the read.
  EXPECT_EQ(depth_of_next_job.load(), 1);
}
