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
  bool listening = false;
  for (int i = 0; i < 750 && !listening; ++i) {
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

#endif

}  // namespace
