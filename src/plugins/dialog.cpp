#include "plugins/dialog.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "plugins/common.hpp"

namespace plugins::dialog {

namespace json = boost::json;
using framework::Json;

namespace {

// The destinations the user picked in save dialogs and no write has used yet.
struct ChosenPaths {
  std::mutex m;
  std::set<std::string, std::less<>> paths;
};

void remember_chosen(const framework::AppHandle& app, const Json& answer) {
  const auto* path = answer.if_string();
  if (path == nullptr || path->empty())
    return;
  (void)app.manage_with<ChosenPaths>();
  if (auto chosen = app.try_state<ChosenPaths>()) {
    std::lock_guard lock(chosen->m);
    chosen->paths.emplace(path->data(), path->size());
  }
}

}  // namespace

void show(const framework::AppHandle& app, framework::DialogRequest request, std::function<void(Json)> done) {
  auto once = std::make_shared<std::once_flag>();
  // The backend may block its thread until the user answers: that thread is the dialog's own.
  std::thread([app, request = std::move(request), done = std::move(done), once]() mutable {
    const bool save = request.kind == "save";
    app.backend().show_dialog(request, [app, save, done = std::move(done), once](Json answer) {
      std::call_once(*once, [&] {
        if (save)
          remember_chosen(app, answer);
        done(std::move(answer));
      });
    });
  }).detach();
}

void show_and_forget(const framework::AppHandle& app, framework::DialogRequest request) {
  show(app, std::move(request), [](Json) {});
}

runtime::Task<std::expected<Json, runtime::Closed>> ask(framework::AppHandle app,
                                                        framework::DialogRequest request) {
  auto [sender, receiver] = runtime::oneshot<Json>();
  // Dropping the callback uncalled drops the sender with it, which closes the channel.
  auto held = std::make_shared<runtime::OneShotSender<Json>>(std::move(sender));
  show(app, std::move(request), [held](Json answer) { (void)held->send(std::move(answer)); });
  held.reset();
  co_return co_await receiver.recv();
}

bool chosen_for_saving(const framework::AppHandle& app, std::string_view path) {
  auto chosen = app.try_state<ChosenPaths>();
  if (!chosen)
    return false;
  std::lock_guard lock(chosen->m);
  return chosen->paths.contains(path);
}

bool take_chosen_for_saving(const framework::AppHandle& app, std::string_view path) {
  auto chosen = app.try_state<ChosenPaths>();
  if (!chosen)
    return false;
  std::lock_guard lock(chosen->m);
  auto found = chosen->paths.find(path);
  if (found == chosen->paths.end())
    return false;
  chosen->paths.erase(found);
  return true;
}

Json shape_answer(std::string_view kind, const Json& answer, bool multiple) {
  if (kind == "ask" || kind == "confirm")
    return answer.is_bool() && answer.as_bool();
  if (kind == "save")
    return answer.is_string() ? answer : Json(nullptr);
  if (kind == "open") {
    if (multiple) {
      json::array out;
      if (answer.is_string())
        out.push_back(answer);
      if (answer.is_array())
        for (auto& v : answer.as_array())
          if (v.is_string())
            out.push_back(v);
      return answer.is_null() ? Json(nullptr) : Json(std::move(out));
    }
    if (answer.is_string())
      return answer;
    if (answer.is_array() && !answer.as_array().empty() && answer.as_array()[0].is_string())
      return answer.as_array()[0];
    return nullptr;
  }
  // message
  return answer.is_string() ? answer : Json("Ok");
}

bool Plugin::on_invoke(framework::Invoke& invoke) {
  const std::string& cmd = invoke.command();
  if (cmd != "message" && cmd != "ask" && cmd != "confirm" && cmd != "open" && cmd != "save")
    return false;
  framework::DialogRequest request;
  request.kind = cmd;
  bool multiple = false;
  if (cmd == "open" || cmd == "save") {
    const Json* opts = detail::arg(invoke, "options");
    if (opts && !opts->is_object() && !opts->is_null()) {
      invoke.resolver().reject(detail::missing(invoke, "options", "an object"));
      return true;
    }
    request.options = opts && opts->is_object() ? *opts : Json(json::object());
    auto& o = request.options.as_object();
    if (auto* t = o.if_contains("title"); t && t->is_string())
      request.title = std::string(t->as_string());
    if (auto* m = o.if_contains("multiple"); m && m->is_bool())
      multiple = m->as_bool();
  } else {
    auto message = detail::string_arg(invoke, "message");
    if (!message) {
      invoke.resolver().reject(detail::missing(invoke, "message", "a string"));
      return true;
    }
    request.message = *message;
    request.title = detail::string_arg(invoke, "title").value_or("");
    const auto* body = invoke.args().if_object();
    json::object rest = body ? *body : json::object();
    rest.erase("message");
    rest.erase("title");
    request.options = std::move(rest);
  }
  // The answer goes straight back to the page from whoever gives it.
  const std::string kind = request.kind;
  show(invoke.app(), std::move(request), [resolver = invoke.resolver(), kind, multiple](Json answer) {
    resolver.resolve(shape_answer(kind, answer, multiple));
  });
  return true;
}

}  // namespace plugins::dialog
