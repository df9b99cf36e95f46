// The pet-folder picker: its checks before and after the picker, and its fixed answers.

#include "pet_rig.hpp"

#include "companion/pet_assets.hpp"

namespace {

using namespace pettest;
using ipctest::err;
using ipctest::ok;

TEST(PetAssets, ThePickerAnswersNullOrTheFixedSentences) {
  PetRig rig;
  struct Case {
    std::optional<framework::Json> picked;  // none: the picker goes away without reporting
    ipctest::Answer answer;
  };
  const std::vector<Case> cases = {
      {framework::Json(nullptr), ok(nullptr)},
      {std::nullopt, err("The pet folder picker closed unexpectedly.")},
      {framework::Json("/home/student/pets/kiwi"),
       err("Pet folder imports are not available on this platform.")},
      {framework::Json("file:///home/student/pets/kiwi"),
       err("Pet folder imports are not available on this platform.")},
      {framework::Json("file://localhost/home/student/pets"),
       err("Pet folder imports are not available on this platform.")},
      {framework::Json("file://server/share/pets"), err("Choose a local pet folder.")},
      {framework::Json("https://example.com/pets"), err("Choose a local pet folder.")},
  };
  for (const auto& c : cases) {
    rig.backend->dialog_answer = c.picked;
    EXPECT_EQ(rig.app.call("companion_pick_assets"), c.answer);
  }
  ASSERT_EQ(rig.backend->dialogs.size(), cases.size());
  EXPECT_EQ(rig.backend->dialogs[0].title, "Choose a pet folder containing pet.json and spritesheet.png");
  EXPECT_EQ(rig.backend->dialogs[0].kind, "open");

  // The main window that left the application's origin while the picker was open is refused.
  rig.backend->dialog_answer = framework::Json("/home/student/pets/kiwi");
  rig.backend->before_answer = [&] {
    (void)rig.h.get_webview("main")->navigate(framework::WebviewUrl::external("https://example.com/"));
  };
  EXPECT_EQ(rig.app.call("companion_pick_assets"), err("This window cannot access the desktop pet"));
  // From the pet window the picker never opens.
  const auto opened = rig.backend->dialogs.size();
  ASSERT_TRUE(rig.h.create_window("companion-window", framework::WebviewUrl::app("/companion-window.html")));
  EXPECT_EQ(rig.app.call("companion_pick_assets", json::object{}, "companion-window"),
            err("This window cannot access the desktop pet"));
  EXPECT_EQ(rig.backend->dialogs.size(), opened);
}

}  // namespace
