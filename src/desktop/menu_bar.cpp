#include <algorithm>
#include <utility>

#include "account/account_state.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "desktop/commands.hpp"
#include "desktop/menu_bar_state.hpp"
#include "ipc/command_table.hpp"

namespace menu_bar {

namespace {

bool id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool dropped_from_title(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string normalised_language(std::string language) {
  if (language == "en" || language == "zh" || language == "zht")
    return language;
  return "en";
}

}  // namespace

void rebind_account(ComputerMenuState::Fields& state, const std::optional<std::string>& current) {
  if (state.binding_key == current)
    return;
  state.tasks.clear();
  state.pending.reset();
  state.updated_at.reset();
  state.binding_key = current;
}

std::string clean_title(std::string_view title) {
  std::string kept;
  std::size_t count = 0;
  while (!title.empty() && count < max_title_chars) {
    auto decoded = base::utf8_decode_one(title);
    if (!decoded)
      break;  // decoded JSON text is valid UTF-8; stop at anything else
    if (!dropped_from_title(decoded->code_point)) {
      kept.append(title.substr(0, decoded->length));
      ++count;
    }
    title.remove_prefix(decoded->length);
  }
  return std::string(base::trim(kept));
}

std::expected<ComputerMenuUpdate, std::string> validated(ComputerMenuUpdate input) {
  if (input.tasks.size() > max_tasks)
    return base::fail(too_many_tasks_text);
  input.language = normalised_language(std::move(input.language));
  for (std::size_t i = 0; i < input.tasks.size(); ++i) {
    auto& task = input.tasks[i];
    const bool id_ok = !task.id.empty() && task.id.size() <= max_id_bytes &&
                       std::all_of(task.id.begin(), task.id.end(), id_char);
    const bool repeated =
        std::any_of(input.tasks.begin(), input.tasks.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const ComputerMenuTask& earlier) { return earlier.id == task.id; });
    if (!id_ok || repeated)
      return base::fail(invalid_task_text);
    std::string title = clean_title(task.title);
    if (title.empty())
      return base::fail(untitled_task_text);
    task.title = std::move(title);
  }
  return input;
}

std::expected<void, std::string> update(ComputerMenuState& state, const BindingRead& binding,
                                        ComputerMenuUpdate input) {
  auto checked = validated(std::move(input));
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  auto held = state.fields.lock();
  if (!held)
    return base::fail(state_unavailable_text);
  auto key = binding();
  if (!key)
    return std::unexpected(std::move(key.error()));
  rebind_account(**held, *key);
  (*held)->language = std::move(checked->language);
  (*held)->tasks = std::move(checked->tasks);
  (*held)->fresh = checked->fresh;
  (*held)->updated_at = std::chrono::steady_clock::now();
  return {};
}

std::expected<std::vector<ComputerMenuAction>, std::string> pending(ComputerMenuState& state,
                                                                    const BindingRead& binding) {
  auto held = state.fields.lock();
  if (!held)
    return base::fail(state_unavailable_text);
  auto key = binding();
  if (!key)
    return std::unexpected(std::move(key.error()));
  rebind_account(**held, *key);
  std::vector<ComputerMenuAction> out;
  if ((*held)->pending)
    out.push_back(*(*held)->pending);
  return out;
}

std::expected<void, std::string> ack(ComputerMenuState& state, std::string_view id) {
  auto held = state.fields.lock();
  if (!held)
    return base::fail(state_unavailable_text);
  if ((*held)->pending && (*held)->pending->id == id)
    (*held)->pending.reset();
  return {};
}

void install_menu_commands(ipc::CommandTable& table, MainAppGuard guard, BindingRead binding) {
  if (!binding)
    binding = [] { return desktop_account::try_current_binding(); };
  auto g = std::make_shared<const MainAppGuard>(std::move(guard));
  auto b = std::make_shared<const BindingRead>(std::move(binding));
  table.set_body<ipc::Cmd::computer_menu_update>([g, b](ipc::AppHandle app, framework::Webview webview,
                                                        ComputerMenuUpdate input) -> ipc::Fallible<void> {
    if (auto ok = (*g)(webview); !ok)
      return ok;
    const auto state = app.try_state<ComputerMenuState>();
    if (state == nullptr)
      return base::fail(state_unavailable_text);
    return update(*state, *b, std::move(input));
  });
  table.set_body<ipc::Cmd::computer_menu_pending>(
      [g, b](ipc::AppHandle app,
             framework::Webview webview) -> ipc::Fallible<std::vector<ComputerMenuAction>> {
        if (auto ok = (*g)(webview); !ok)
          return std::unexpected(std::move(ok.error()));
        const auto state = app.try_state<ComputerMenuState>();
        if (state == nullptr)
          return base::fail(state_unavailable_text);
        return pending(*state, *b);
      });
  table.set_body<ipc::Cmd::computer_menu_ack>(
      [g](ipc::AppHandle app, framework::Webview webview, std::string id) -> ipc::Fallible<void> {
        if (auto ok = (*g)(webview); !ok)
          return ok;
        const auto state = app.try_state<ComputerMenuState>();
        if (state == nullptr)
          return base::fail(state_unavailable_text);
        return ack(*state, id);
      });
}

}  // namespace menu_bar
