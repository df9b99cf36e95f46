// The engine's page messages: the program's events and channel messages handed to a page's isolated
// world, scripts run and evaluated in a page, captures, and the requests a page's isolated world
// makes (calls and events), answered back in the frame that made them.

#include "framework_webkitgtk/engine.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "framework/driver_client.hpp"
#include "framework_webkitgtk/page_bridge.hpp"
#include "framework_webkitgtk/page_envelope.hpp"
#include "framework_webkitgtk/page_extension.hpp"
#include "framework_webkitgtk/webview_capture.hpp"
#include "wire/json.hpp"

namespace framework_webkitgtk {

using framework::Json;

bool Engine::lends_gesture(const EngineView& view, framework::ScriptGesture gesture) {
  return gesture == framework::ScriptGesture::own_page && framework::is_app_origin(view.committed);
}

void Engine::run_script(std::string_view webview, std::string script, framework::ScriptGesture gesture) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(webview), script = std::move(script), gesture] {
    self->with_view(label, [self, script, gesture](EngineView* view) {
      if (view == nullptr)
        return;
      if (!lends_gesture(*view, gesture)) {
        self->run_without_gesture(*view, script, std::nullopt);
        return;
      }
      webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), gssize(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  });
}

void Engine::evaluate(std::string_view webview, std::string_view script, framework::ScriptGesture gesture,
                      framework::ScriptCompletion done) {
  auto self = shared_from_this();
  auto call = std::make_shared<framework::ScriptCompletion>(std::move(done));
  on_gtk([self, label = std::string(webview), script = std::string(script), gesture, call] {
    self->with_view(label, [self, script, gesture, call](EngineView* view) {
      if (view == nullptr)
        return;  // the page went away: the completion is dropped uncalled
      if (!lends_gesture(*view, gesture)) {
        self->run_without_gesture(*view, script, std::move(*call));
        return;
      }
      auto* pending = new EvalCall{std::move(*call)};
      webkit_web_view_evaluate_javascript(view->web_view, script.c_str(), gssize(script.size()), nullptr,
                                          nullptr, nullptr, &Engine::on_evaluated, pending);
    });
  });
}

namespace {
// A script on its way to the page process's extension, and what its answer goes to.
struct ExtensionCall {
  std::weak_ptr<Engine> engine;
  std::string label;
  std::optional<framework::ScriptCompletion> done;
};
}  // namespace

void Engine::run_without_gesture(EngineView& view, const std::string& script,
                                 std::optional<framework::ScriptCompletion> done) {
  // The script travels as bytes, as the engine's own evaluation takes it: no text rule of GLib's
  // cuts it short.
  const bool wanted = done.has_value();
  GVariant* code = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, script.data(), script.size(), 1);
  const std::string name(kScriptMessage);
  WebKitUserMessage* message =
      webkit_user_message_new(name.c_str(), g_variant_new("(@ayb)", code, gboolean(wanted)));
  auto* call = new ExtensionCall{weak_from_this(), view.label, std::move(done)};
  webkit_web_view_send_message_to_page(view.web_view, message, nullptr, &Engine::on_page_answer, call);
}

void Engine::on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ExtensionCall> call(static_cast<ExtensionCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* answer =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  framework::ScriptResult outcome = std::unexpected(std::string("the page could not run the script"));
  if (!answer) {
    // The page's process went, or it has no extension of ours to run the script: the script did not
    // run, and is never run with the engine's gesture in its place.
    const bool unhandled = error && error->domain == WEBKIT_USER_MESSAGE_ERROR &&
                           error->code == WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE;
    if (unhandled)
      if (auto engine = call->engine.lock())
        engine->log(fmt::format("a script for {} was not run: the page process has no {} extension",
                                call->label, kPageExtensionFolder));
    if (error && error->message)
      outcome = std::unexpected(std::string(error->message));
    if (error)
      g_error_free(error);
  } else {
    GVariant* parameters = webkit_user_message_get_parameters(answer);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
      gboolean ok = FALSE;
      const char* text = nullptr;
      g_variant_get(parameters, "(b&s)", &ok, &text);
      if (ok)
        outcome = std::string(text);
      else
        outcome = std::unexpected(std::string(text));
    }
    g_object_unref(answer);
  }
  if (call->done)
    (*call->done)(std::move(outcome));
}

// The framework makes a webview's record first and hands its creation to this thread after, so a call
// about it from another thread can come here before the view is made: such a call waits for the view
// (view_settled runs it). A webview the framework does not have is gone: the call runs without it.
void Engine::with_view(const std::string& label, std::function<void(EngineView*)> call) {
  if (auto it = views_.find(label); it != views_.end()) {
    call(it->second.get());
    return;
  }
  auto core = host();
  if (core && core->webview_snapshot(label)) {
    awaiting_view_[label].push_back(std::move(call));
    return;
  }
  call(nullptr);
}

// The calls that waited for the view of `label`, now that it is made or will not be.
void Engine::view_settled(const std::string& label) {
  auto waiting = awaiting_view_.extract(label);
  if (waiting.empty())
    return;
  for (auto& call : waiting.mapped()) {
    auto it = views_.find(label);
    call(it == views_.end() ? nullptr : it->second.get());
  }
}

void Engine::page_event(const framework::Event& event) {
  std::string name_json;
  wire::append_string(name_json, event.name);
  std::string payload =
      !event.source && !event.payload_json.empty() ? event.payload_json : wire::write(event.payload);
  std::string text = event_message(name_json, payload);
  auto self = shared_from_this();
  on_gtk([self, target = event.target, text = std::move(text)] {
    for (auto& [label, view] : self->views_) {
      if (target && *target != label && *target != view->window_label)
        continue;
      // Events are the program's own: only pages of our origin hear them. The page's isolated world
      // checks again where the event arrives, since the engine may have moved on meanwhile.
      if (!framework::is_app_origin(from_engine_url(current_uri(*view))))
        continue;
      self->deliver(*view, "event", "", text);
    }
  });
}

// A message for the channel that the document `mark` of `webview` made. It reaches that document
// only: once the webview shows another (a navigation, a reload) the channel is closed and the
// message dropped, and the document's isolated world checks the mark again where it arrives.
void Engine::channel_json(std::string_view webview, std::string_view mark, std::uint64_t channel,
                          const std::string& message) {
  auto self = shared_from_this();
  on_gtk([self, label = std::string(webview), mark = std::string(mark),
          text = channel_message(channel, message)] {
    auto it = self->views_.find(label);
    if (it == self->views_.end() || mark.empty() || it->second->document != mark)
      return;
    self->deliver(*it->second, "channel", mark, text);
  });
}

// Hands `text` to the page in `view` through its main frame's isolated world (delivery_function).
void Engine::deliver(EngineView& view, const char* kind, const std::string& mark, const std::string& text) {
  // Texts that GLib cannot carry are written by no writer of ours; they are dropped, not cut short.
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
    log(fmt::format("a message for {} is not UTF-8 and was dropped", view.label));
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "kind", g_variant_new_string(kind));
  g_variant_builder_add(&args, "{sv}", "mark", g_variant_new_string(mark.c_str()));
  g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
  const std::string_view body = delivery_function();
  const std::string world(kBridgeWorld);
  webkit_web_view_call_async_javascript_function(view.web_view, body.data(), gssize(body.size()),
                                                 g_variant_builder_end(&args), world.c_str(), nullptr,
                                                 nullptr, nullptr, nullptr);
}

std::string Engine::current_uri(const EngineView& view) {
  const char* uri = webkit_web_view_get_uri(view.web_view);
  return uri ? std::string(uri) : std::string();
}

void Engine::on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string message = error && error->message ? error->message : "the page could not run the script";
    if (error)
      g_error_free(error);
    call->done(std::unexpected(std::move(message)));
    return;
  }
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    if (char* encoded = jsc_value_to_json(value, 0)) {
      text = encoded;
      g_free(encoded);
    }
  }
  g_object_unref(value);
  call->done(std::move(text));
}

// A request of a page, forwarded by its frame's isolated world: {top, origin, href, document, body}.
gboolean Engine::on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* view = static_cast<EngineView*>(data);
  auto core = view->engine->host();
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  auto decoded =
      core ? decode_page_request(text)
           : std::expected<PageRequest, std::string>(std::unexpected(std::string(kMalformedRequest)));
  if (!decoded) {
    webkit_script_message_reply_return_error_message(reply, decoded.error().c_str());
    return TRUE;
  }
  PageRequest& request = *decoded;
  const bool top = request.top;
  // The main frame's document, as its own isolated world names it: what the program sends back to
  // this document (a channel's messages) is addressed to that mark.
  if (top && !request.document.empty() &&
      std::find(view->ended_documents.begin(), view->ended_documents.end(), request.document) ==
          view->ended_documents.end())
    view->document = request.document;
  // A frame inside the page is judged by its own origin; the page's own document by its address,
  // which the record follows from the moment the engine commits it.
  std::string frame_origin;
  if (!top) {
    frame_origin = frame_origin_of(request.origin, request.href).value_or("null");
  }
  if (request.kind == PageRequest::Kind::emit) {
    // Events from pages reach the program's own listeners: only our own frames may raise them.
    const std::string caller = top ? from_engine_url(current_uri(*view)) : frame_origin;
    if (framework::is_app_origin(caller)) {
      core->handle().emit_from_page(view->label, request.event, std::move(request.payload),
                                    std::move(request.target), std::move(request.payload_text));
    }
    JSCValue* empty = jsc_value_new_string(jsc_value_get_context(value), "");
    webkit_script_message_reply_return_value(reply, empty);
    g_object_unref(empty);
    return TRUE;
  }
  const std::string id_text = request.id_json;
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  std::weak_ptr<Engine> weak = view->engine->weak_from_this();
  auto answer = [weak, pending, id_text](bool ok, std::string value_json) {
    std::string line =
        "{\"id\":" + id_text + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + value_json + "}";
    auto engine = weak.lock();
    if (!engine)
      return;
    engine->on_gtk([pending, line = std::move(line)] {
      if (!pending->reply)
        return;
      JSCValue* answer_value = jsc_value_new_string(pending->context, line.c_str());
      webkit_script_message_reply_return_value(pending->reply, answer_value);
      g_object_unref(answer_value);
      // Both go here, on the GTK thread, not wherever the last copy of the answer ends.
      webkit_script_message_reply_unref(std::exchange(pending->reply, nullptr));
      g_object_unref(std::exchange(pending->context, nullptr));
    });
  };
  framework::InvokeResolver resolver([answer](bool ok, Json value) { answer(ok, wire::write(value)); },
                                     [answer](std::string json_text) { answer(true, std::move(json_text)); });
  if (request.bytes || request.bytes_not_text) {
    auto decoded_bytes =
        request.bytes
            ? framework::driver_bytes_from_text(*request.bytes)
            : std::expected<std::vector<std::uint8_t>, std::string>(std::unexpected("expected a string"));
    if (!decoded_bytes) {
      resolver.reject("invalid bytes: " + decoded_bytes.error());
      return TRUE;
    }
    core->invoke_bytes_from_webview(view->label, std::move(request.command), std::move(*decoded_bytes),
                                    std::move(resolver), std::move(frame_origin),
                                    std::move(request.document));
  } else {
    core->invoke_from_webview(view->label, std::move(request.command), std::move(request.args),
                              std::move(resolver), std::move(frame_origin), std::move(request.document));
  }
  return TRUE;
}

void Engine::capture(std::string_view webview, framework::CaptureCompletion done) {
  auto self = shared_from_this();
  auto shared = std::make_shared<framework::CaptureCompletion>(std::move(done));
  on_gtk([self, label = std::string(webview), shared] {
    self->with_view(label, [shared](EngineView* view) {
      if (view == nullptr)
        return;  // the page went away: the completion is dropped uncalled
      capture_webview_png(view->web_view, std::move(*shared));
    });
  });
}

}  // namespace framework_webkitgtk
