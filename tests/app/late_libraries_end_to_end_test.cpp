// The program with a library it opens on first use broken (a stand-in of the Markdown library's name
// that is no library at all, found first through the loader's search path): the call that needs it
// answers its error, the log says why, and the program goes on and quits through its own quit, the
// local service's checkpoint included.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lazy_libraries.h"
#include "lazy_sonames.h"
#include "program_rig.hpp"

namespace {

using namespace apptest;

#if defined(__x86_64__)

constexpr const char* kBrokenSonames[LYCEO_LAZY_COUNT] = {LYCEO_LAZY_SONAMES};

TEST(LateLibraries, ABrokenLibraryFailsItsCallWithTheReasonLoggedAndTheProgramQuitsAsItsOwnQuit) {
  SignInRig rig;
  const fs::path broken = rig.dir.path / "broken-libraries";
  fs::create_directories(broken);
  for (int library : {LYCEO_LAZY_CMARK, LYCEO_LAZY_CMARK_EXTENSIONS})
    std::ofstream(broken / kBrokenSonames[library]) << "not a library\n";
  rig.vars["LD_LIBRARY_PATH"] = broken.string();
  rig.use_service_scenario("{}");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto signed_in = rig.signed_in();
  ASSERT_TRUE(signed_in) << signed_in.error();
  auto& driver = *signed_in;

  // The call answers, twice alike, and the program is still there to answer the next one.
  for (int i = 0; i < 2; ++i) {
    const json::object answer =
        invoke(driver, "main", "parse_markdown_command", json::object{{"markdown", "**b**"}});
    ASSERT_TRUE(answer.contains("err")) << json::serialize(answer);
    const std::string error(answer.at("err").as_string());
    EXPECT_TRUE(error.starts_with("Markdown cannot be rendered: ")) << error;
    EXPECT_NE(error.find(kBrokenSonames[LYCEO_LAZY_CMARK]), std::string::npos) << error;
  }
  EXPECT_TRUE(program.running());
  const std::string log = log_text_with(rig.dir, "A library could not be loaded: ");
  EXPECT_NE(log.find(std::string("A library could not be loaded: ") +
                     (broken / kBrokenSonames[LYCEO_LAZY_CMARK]).string()),
            std::string::npos)
      << log;

  // The service was started, and the quit retires it through the checkpoint.
  // A minute, as the rigs wait for a start: it bounds only a start that hangs on a busy machine.
  bool listening = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!listening && std::chrono::steady_clock::now() < until) {
    listening = record_of_kind(rig.record, "listening").has_value();
    if (!listening)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(listening) << rig.errors();
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(30s), 0) << rig.errors();
  int checkpoints = 0;
  for (const auto& r : record_lines(rig.record))
    checkpoints += r.at("kind") == "request" && r.at("path") == "/global/shutdown" ? 1 : 0;
  EXPECT_GE(checkpoints, 1) << rig.errors();
}

// The HTTP library (opened on the first request) broken itself, or through the Brotli decoder it
// needs: the local service's readiness probes cannot be sent at all, so the start-up fails as soon as
// the first probe finds it, not at the start-up deadline, and the quit that follows ends the program.
class BrokenHttpLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(BrokenHttpLibrary, FailsTheStartAtOnceWithTheLibraryNamedAndTheQuitEndsTheProgram) {
  SignInRig rig;
  const fs::path broken = rig.dir.path / "broken-libraries";
  fs::create_directories(broken);
  std::ofstream(broken / GetParam()) << "not a library\n";
  rig.vars["LD_LIBRARY_PATH"] = broken.string();
  rig.use_service_scenario("{}");
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  // A first start: the main window waits for the local service, so the sign-in window stays open (and
  // a failed start would bring it back), the one window that may read the status.
  auto gate = rig.at_the_gate();
  ASSERT_TRUE(gate) << gate.error();
  auto& driver = *gate;
  const json::object signed_in = rig.sign_in(driver, "lyceo-sign-in", "alice_01", "correct horse");
  ASSERT_TRUE(signed_in.contains("ok")) << json::serialize(signed_in) << "\n" << rig.errors();

  // The start-up deadline is minutes away; the failure comes well before that.
  json::value status;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (windows_of(driver).contains("lyceo-sign-in")) {
      const json::object answer = invoke(driver, "lyceo-sign-in", "get_startup_status");
      if (answer.contains("ok") && answer.at("ok").at("phase") == "failed") {
        status = answer.at("ok");
        break;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status.is_object()) << "the start-up had not failed within 30 s\n" << rig.errors();
  EXPECT_EQ(status.at("error"),
            "The Brevaro service could not start. Your saved data is unchanged. Please restart the app.");
  EXPECT_EQ(status.at("canRetry"), false);
  const std::string reason = "A library could not be loaded: libcurl could not be loaded: ";
  const std::string log = log_text_with(rig.dir, reason);
  const auto at = log.find(reason);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at).find((broken / GetParam()).string()), std::string::npos)
      << log;

  // The service that never answered is stopped; then the quit goes through.
  ASSERT_NE(log_text_with(rig.dir, "Sidecar terminated").find("Sidecar terminated"), std::string::npos)
      << rig.errors();
  (void)driver.request(json::object{{"op", "quit"}});
  EXPECT_EQ(program.wait(30s), 0) << rig.errors();
}

INSTANTIATE_TEST_SUITE_P(LateLibraries, BrokenHttpLibrary,
                         ::testing::Values("libcurl.so.4", kBrokenSonames[LYCEO_LAZY_BROTLI_DEC]),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Curl") : std::string("BrotliDecoder");
                         });

#endif

}  // namespace
