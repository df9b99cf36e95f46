#pragma once
// The computer menu: the tasks that the front end pushes (`computer_menu_update`) and the chosen
// actions that the shell hands back (`computer_menu_pending`, the event "computer-menu-action").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "wire/wire.hpp"

namespace menu_bar {

inline constexpr std::string_view action_event = "computer-menu-action";

enum class ComputerMenuTaskState { Running, Unread, Recent };
BOOST_DESCRIBE_ENUM(ComputerMenuTaskState, Running, Unread, Recent)
constexpr wire::Enum wire_traits(const ComputerMenuTaskState*) {
  return {.name = "ComputerMenuTaskState",
          .module = "verizorodar_uva::menu_bar",
          .rename_all = base::CaseRule::camel};
}

// Undeclared keys are refused.
struct ComputerMenuTask {
  std::string id;
  std::string title;
  ComputerMenuTaskState state = ComputerMenuTaskState::Running;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuTask, (), (id, title, state))
constexpr wire::Record wire_traits(const ComputerMenuTask*) {
  return {.name = "ComputerMenuTask",
          .module = "verizorodar_uva::menu_bar",
          .rename_all = base::CaseRule::camel,
          .deny_unknown_fields = true};
}

// Undeclared keys are refused. "fresh" may be absent from the object; the array form still needs all
// three elements, since "tasks" comes last. Task counts, ids, titles and languages are the menu's
// validation after decoding.
struct ComputerMenuUpdate {
  std::string language;
  bool fresh = false;
  std::vector<ComputerMenuTask> tasks;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuUpdate, (), (language, fresh, tasks))
constexpr wire::Record wire_traits(const ComputerMenuUpdate*) {
  return wire::Record{.name = "ComputerMenuUpdate",
                      .module = "verizorodar_uva::menu_bar",
                      .rename_all = base::CaseRule::camel,
                      .deny_unknown_fields = true}
      .field("fresh",
             {.defaulted = true,
              .doc = " True only while the task source is connected; a live renderer can hold stale rows."});
}

enum class ComputerMenuDestination {
  Open,
  ComputerSettings,
  HistorySettings,
  HistoryApp,
  HistoryClear,
  Task
};
BOOST_DESCRIBE_ENUM(ComputerMenuDestination, Open, ComputerSettings, HistorySettings, HistoryApp,
                    HistoryClear, Task)
constexpr wire::Enum wire_traits(const ComputerMenuDestination*) {
  return {.name = "ComputerMenuDestination",
          .module = "verizorodar_uva::menu_bar",
          .rename_all = base::CaseRule::kebab};
}

// A menu choice waiting for the front end; encoded only.
struct ComputerMenuAction {
  std::string id;  // `computer_menu_ack` takes it to clear the action
  ComputerMenuDestination action = ComputerMenuDestination::Open;
  std::optional<std::string> bundle_id;
  std::optional<std::string> task_id;
};
BOOST_DESCRIBE_STRUCT(ComputerMenuAction, (), (id, action, bundle_id, task_id))
constexpr wire::Record wire_traits(const ComputerMenuAction*) {
  return {.name = "ComputerMenuAction",
          .module = "verizorodar_uva::menu_bar",
          .rename_all = base::CaseRule::camel};
}

}  // namespace menu_bar
