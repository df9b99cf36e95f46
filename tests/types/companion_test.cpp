// The companion window's requests, actions, payload, snapshot, voice state and pet event names.

#include <gtest/gtest.h>

#include "companion/companion_assets.hpp"
#include "companion/companion_diagnostics.hpp"
#include "companion/companion_window_policy.hpp"
#include "types/cases.hpp"

namespace {

using namespace types_test;
using namespace companion_window::policy;

TEST(CompanionActions, RequestsAndActions) {
  check_values<CompanionWindowRequest>({
      {R"({"lease":"L","action":{"type":"hide"}})", R"(ok {"lease":"L","action":{"type":"hide"}})"},
      {R"({"lease":"L","action":{"type":"hide","height":5}})",
       R"(ok {"lease":"L","action":{"type":"hide"}})"},
      {R"({"lease":"L","action":{"type":"expand","expanded":true,"extra":1}})",
       "unknown field `extra`, expected `expanded`"},
      {R"({"lease":"L","action":{"type":"Hide"}})",
       "unknown variant `Hide`, expected one of `open`, `voice`, `mute`, `output`, `review`, `screen`, "
       "`submit`, "
       "`layout`, `paint`, `hide`, `drag`, `expand`"},
      {R"({"lease":"L","action":{"taskID":"a"}})", "missing field `type`"},
      {R"({"lease":"L","action":{"type":3}})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"lease":"L","action":"hide"})",
       "invalid type: string \"hide\", expected internally tagged enum CompanionWindowAction"},
      {R"({"action":{"type":"hide"}})", "missing field `lease`"},
      {R"({"lease":null,"action":{"type":"hide"}})", "invalid type: null, expected a string"},
      {R"({"lease":"L","action":{"type":"hide"},"x":1})", "unknown field `x`, expected `lease` or `action`"},
      {R"(["L",{"type":"drag"}])", R"(ok {"lease":"L","action":{"type":"drag"}})"},
      {R"(["L"])", "invalid length 1, expected struct CompanionWindowRequest with 2 elements"},
      {R"(["L",{"type":"drag"},1])", "invalid length 3, expected fewer elements in array"},
  });
  check_values<CompanionWindowAction>({
      {R"({"type":"submit","token":"t","text":"hi"})", R"(ok {"type":"submit","token":"t","text":"hi"})"},
      {R"({"type":"submit","token":"t","text":"hi","context":null})",
       R"(ok {"type":"submit","token":"t","text":"hi"})"},
      {R"({"type":"submit","token":"t","text":"hi","context":["a"],"id":"s1"})",
       R"(ok {"type":"submit","token":"t","text":"hi","context":["a"],"id":"s1"})"},
      {R"({"type":"submit","token":"t","text":"hi","context":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"layout","height":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"layout","height":240.0})", "invalid type: floating point `240.0`, expected u16"},
      {R"({"type":"layout","height":0})", R"(ok {"type":"layout","height":0})"},
      {R"(["layout",240])", R"(ok {"type":"layout","height":240})"},
      {R"(["voice","t",true])", R"(ok {"type":"voice","token":"t","active":true})"},
      {R"(["voice","t"])",
       "invalid length 1, expected struct variant CompanionWindowAction::Voice with 2 elements"},
      {R"(["submit","t","hi"])", R"(ok {"type":"submit","token":"t","text":"hi"})"},
      {R"(["submit","t"])",
       "invalid length 1, expected struct variant CompanionWindowAction::Submit with 4 elements"},
      {R"(["hide",1])", "invalid length 2, expected fewer elements in array"},
      {R"(["open"])", "invalid length 0, expected struct variant CompanionWindowAction::Open with 1 element"},
      {R"({"type":"open","taskId":"a"})", "unknown field `taskId`, expected `taskID`"},
      {R"({"type":"open","taskID":"a"})", R"(ok {"type":"open","taskID":"a"})"},
      {R"({"type":"mute","token":"t"})", "missing field `muted`"},
      {R"({"type":"output","token":"t","muted":true})", R"(ok {"type":"output","token":"t","muted":true})"},
      {R"({"type":"review","token":null})", "invalid type: null, expected a string"},
      {R"({"type":"paint","image":"data:image/png;base64,AA=="})",
       R"(ok {"type":"paint","image":"data:image/png;base64,AA=="})"},
      {R"([])", "missing field `type`"},
  });
  EXPECT_EQ(wire::to_json(CompanionWindowAction{action::Open{"task-1"}}),
            R"({"type":"open","taskID":"task-1"})");
  EXPECT_EQ(wire::to_json(CompanionWindowRequest{"L", action::Screen{"t\"1"}}),
            R"({"lease":"L","action":{"type":"screen","token":"t\"1"}})");
}

TEST(CompanionPayload, PayloadAndSnapshot) {
  check_values<CompanionWindowPayload>({
      {R"({"selected":"p","name":"n","size":96,"tasks":[]})",
       R"(ok {"selected":"p","name":"n","locale":null,"size":96,"image":null,"sprite":null,"tasks":[],"currentTaskID":null,"voice":null})"},
      {R"({"selected":"p","name":"n","size":96})", "missing field `tasks`"},
      {R"({"selected":"p","name":"n","size":96,"tasks":null})", "invalid type: null, expected a sequence"},
      {R"({"selected":"p","name":"n","size":96,"tasks":[],"currentTaskId":"a"})",
       "unknown field `currentTaskId`, expected one of `selected`, `name`, `locale`, `size`, `image`, "
       "`sprite`, "
       "`tasks`, `currentTaskID`, `voice`, `context`"},
      {R"({"selected":"p","name":"n","size":70000,"tasks":[]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"selected":"p","name":"n","size":-1,"tasks":[]})", "invalid value: integer `-1`, expected u16"},
      {R"({"selected":"p","name":"n","size":96.5,"tasks":[]})",
       "invalid type: floating point `96.5`, expected u16"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[],"sprite":{"columns":4,"rows":4,"frames":16,"fps":256}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[],"sprite":{"columns":4,"rows":4,"frames":16}})",
       "missing field `fps`"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[{"id":"t","title":"T","state":"Working","label":"l"}]})",
       "unknown variant `Working`, expected one of `attention`, `working`, `retrying`, `idle`"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[{"id":"t","title":"T","state":"done","label":"l"}]})",
       "unknown variant `done`, expected one of `attention`, `working`, `retrying`, `idle`"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[{"id":"t","title":"T","state":{"working":null},"label":"l"}],"currentTaskID":"t"})",
       R"(ok {"selected":"p","name":"n","locale":null,"size":0,"image":null,"sprite":null,"tasks":[{"id":"t","title":"T","state":"working","label":"l"}],"currentTaskID":"t","voice":null})"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[],"context":[{"token":"c","kind":"tool","label":"L"},{"token":"d","kind":"panel","label":"M","detail":null}]})",
       R"(ok {"selected":"p","name":"n","locale":null,"size":0,"image":null,"sprite":null,"tasks":[],"currentTaskID":null,"voice":null,"context":[{"token":"c","kind":"tool","label":"L"},{"token":"d","kind":"panel","label":"M"}]})"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[],"context":[["c","project","L"]]})",
       R"(ok {"selected":"p","name":"n","locale":null,"size":0,"image":null,"sprite":null,"tasks":[],"currentTaskID":null,"voice":null,"context":[{"token":"c","kind":"project","label":"L"}]})"},
      {R"({"selected":"p","name":"n","size":0,"tasks":[],"context":[{"token":"c","kind":"file","label":"L"}]})",
       "unknown variant `file`, expected one of `project`, `session`, `tool`, `panel`"},
      // The count is the position of the first field that may not be left off.
      {R"(["p","n"])", "invalid length 3, expected struct CompanionWindowPayload with 10 elements"},
      {R"(["p","n",null])", "invalid length 3, expected struct CompanionWindowPayload with 10 elements"},
      {R"(["p","n",null,96])", "invalid length 4, expected struct CompanionWindowPayload with 10 elements"},
      {R"(["p","n",null,96,null])",
       "invalid length 6, expected struct CompanionWindowPayload with 10 elements"},
      {R"(["p","n",null,96,null,null])",
       "invalid length 6, expected struct CompanionWindowPayload with 10 elements"},
      {R"(["p","n",null,96,null,null,[],null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"(["p","n",null,96,null,null,[]])",
       R"(ok {"selected":"p","name":"n","locale":null,"size":96,"image":null,"sprite":null,"tasks":[],"currentTaskID":null,"voice":null})"},
      {R"(["p","n",null,96,null,[1,2,3,4],[["t","T","idle","l"]],"t",null,[]])",
       R"(ok {"selected":"p","name":"n","locale":null,"size":96,"image":null,"sprite":{"columns":1,"rows":2,"frames":3,"fps":4},"tasks":[{"id":"t","title":"T","state":"idle","label":"l"}],"currentTaskID":"t","voice":null,"context":[]})"},
      {R"(["p","n",null,96,null,null,[["t","T","idle"]]])",
       "invalid length 3, expected struct CompanionWindowTask with 4 elements"},
  });
  EXPECT_EQ(wire::to_json(CompanionWindowSnapshot{.lease = "L"}),
            R"({"lease":"L","payload":null,"expanded":false})");
  EXPECT_EQ(companion_assets::result_json(std::nullopt), "null");
  EXPECT_EQ(companion_assets::result_json(companion_assets::CompanionAssetBundle{"/p", "m", "i"}),
            R"({"directory":"/p","manifest":"m","image":"i"})");
}

TEST(CompanionVoice, VoiceRecord) {
  const std::string bare =
      R"(ok {"token":"t","label":"Voice","active":false,"state":null,"muted":null,"outputMuted":null,"transcript":null,"attention":null,"screen":null})";
  check_values<CompanionWindowVoice>({
      {R"({"token":"t","label":"Voice","active":false})", bare},
      {R"({"token":"t","label":"Voice"})", "missing field `active`"},
      {R"({"token":"t","label":"Voice","active":null})", "invalid type: null, expected a boolean"},
      {R"({"token":"t","label":"Voice","active":false,"outputmuted":true})",
       "unknown field `outputmuted`, expected one of `token`, `label`, `active`, `state`, `muted`, "
       "`outputMuted`, "
       "`transcript`, `attention`, `working`, `screen`, `submission`"},
      {R"({"token":"t","label":"Voice","active":false,"working":0})",
       R"(ok {"token":"t","label":"Voice","active":false,"state":null,"muted":null,"outputMuted":null,"transcript":null,"attention":null,"working":0,"screen":null})"},
      {R"({"token":"t","label":"Voice","active":false,"working":300})",
       "invalid value: integer `300`, expected u8"},
      {R"({"token":"t","label":"Voice","active":false,"working":2.5})",
       "invalid type: floating point `2.5`, expected u8"},
      {R"({"token":"t","label":"Voice","active":true,"state":"Listening"})",
       "unknown variant `Listening`, expected one of `idle`, `connecting`, `listening`, `speaking`, "
       "`suspended`, `error`"},
      {R"({"token":"t","label":"Voice","active":true,"state":{"listening":null}})",
       R"(ok {"token":"t","label":"Voice","active":true,"state":"listening","muted":null,"outputMuted":null,"transcript":null,"attention":null,"screen":null})"},
      {R"({"token":"t","label":"Voice","active":true,"state":null})",
       R"(ok {"token":"t","label":"Voice","active":true,"state":null,"muted":null,"outputMuted":null,"transcript":null,"attention":null,"screen":null})"},
      {R"({"token":"t","label":"V","active":true,"transcript":[{"id":"1","role":"system","text":"x"}]})",
       "unknown variant `system`, expected one of `user`, `assistant`, `status`"},
      {R"({"token":"t","label":"V","active":true,"transcript":[{"id":"1","role":"user"}]})",
       "missing field `text`"},
      {R"({"token":"t","label":"V","active":true,"transcript":[["1","status","x"]],"submission":{"id":"s1","state":"sent"}})",
       R"(ok {"token":"t","label":"V","active":true,"state":null,"muted":null,"outputMuted":null,"transcript":[{"id":"1","role":"status","text":"x"}],"attention":null,"screen":null,"submission":{"id":"s1","state":"sent"}})"},
      {R"({"token":"t","label":"V","active":true,"submission":{"id":"s1"}})", "missing field `state`"},
      {R"(["t","Voice",true])",
       R"(ok {"token":"t","label":"Voice","active":true,"state":null,"muted":null,"outputMuted":null,"transcript":null,"attention":null,"screen":null})"},
      {R"(["t","Voice"])", "invalid length 2, expected struct CompanionWindowVoice with 11 elements"},
      {R"(["t","V",true,null,null,null,null,null,null,null,null,null])",
       "invalid length 12, expected fewer elements in array"},
  });
}

TEST(CompanionDiagnostics, PetEventNames) {
  using namespace companion_window::diagnostics;
  EXPECT_EQ(event_name(PetEvent::Claimed), "Claimed");
  EXPECT_EQ(event_name(PetEvent::UserHide), "UserHide");
  EXPECT_EQ(event_name(PetEvent::WatchOwnerUnavailable), "WatchOwnerUnavailable");
  EXPECT_EQ(event_name(PetEvent::WatchOwnerUnavailable).size(), 21u);
  EXPECT_EQ(event_name(PetEvent::ReadExpired), "ReadExpired");
  EXPECT_EQ(event_name(PetEvent::SyncCaller), "SyncCaller");
  EXPECT_EQ(event_name(PetEvent::SyncDispatch), "SyncDispatch");
  EXPECT_EQ(event_name(static_cast<PetEvent>(24)), "");
  for (std::size_t i = 0; i < pet_event_count; ++i) {
    const auto name = event_name(static_cast<PetEvent>(i));
    EXPECT_FALSE(name.empty()) << i;
    EXPECT_EQ(name.find_first_of(" -_"), std::string_view::npos) << name;
  }
}

}  // namespace
