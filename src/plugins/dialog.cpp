#include "plugins/dialog.hpp"

#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "plugins/common.hpp"

namespace plugins::dialog {

namespace json = boost::json;
using framework::Json;

std::future<Json> show(const framework::AppHandle& app, framework::DialogRequest request) {
  auto promise = std::make_shared<std::promise<Json>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  std::thread([app, request = std::move(request), promise, once] {
    app.backend().show_dialog(request, [promise, once](Json answer) {
      std::call_once(*once, [&] { promise->set_value(std::move(answer)); });
    });
  }).detach();
  return future;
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
  // One thread per dialog; the answer goes straight back to the page from whoever gives it.
  std::thread([app = invoke.app(), request = std::move(request), resolver = invoke.resolver(), multiple] {
    app.backend().show_dialog(request, [resolver, kind = request.kind, multiple](Json answer) {
      resolver.resolve(shape_answer(kind, answer, multiple));
    });
  }).detach();
  return true;
}

}  // namespace plugins::dialog
