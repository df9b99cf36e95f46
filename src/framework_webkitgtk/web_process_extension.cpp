// The engine's page processes load this extension (it sits in a folder of its own beside the engine's
// module, see page_extension.hpp). It runs the program's scripts in a page without the user's gesture:
// the engine's own evaluation from the program's side counts every script as the person's act, which
// would let a site's code, reached by the script, write the clipboard or open windows. Here a script
// is evaluated straight in the main frame's page world as a classic script of that page: its
// declarations become the page's globals, and nothing of it is kept where page code could read or
// replace it before it runs.
//
// It links only the engine's web-process library (and GLib): nothing of the program runs in a page
// process.

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "framework_webkitgtk/page_extension.hpp"

namespace {

using framework_webkitgtk::kScriptMessage;

void reply(WebKitUserMessage* message, bool ok, const char* text) {
  const std::string name(kScriptMessage);
  WebKitUserMessage* answer = webkit_user_message_new(name.c_str(), g_variant_new("(bs)", ok, text));
  webkit_user_message_send_reply(message, answer);
}

// The exception's text as the engine's own evaluation reports it ("TypeError: ..."), at most once
// per script.
std::string exception_text(JSCException* exception) {
  char* text = jsc_exception_to_string(exception);
  std::string out = text ? text : "the script threw";
  g_free(text);
  return out;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::string_view(webkit_user_message_get_name(message) ? webkit_user_message_get_name(message) : "") !=
      kScriptMessage)
    return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ayb)"))) {
    reply(message, false, "the script message is not of the expected form");
    return TRUE;
  }
  GVariant* bytes = g_variant_get_child_value(parameters, 0);
  gboolean wanted = FALSE;
  g_variant_get_child(parameters, 1, "b", &wanted);
  gsize length = 0;
  const auto* code = static_cast<const char*>(g_variant_get_fixed_array(bytes, &length, 1));
  // The main frame's accessor is marked for removal, with nothing in its place yet, as the engine
  // moves frames of other sites into processes of their own; the main frame is always in this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
  JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (!context) {
    g_variant_unref(bytes);
    reply(message, false, "the page has no script context");
    return TRUE;
  }
  // The same context keeps an exception until it is cleared; one left by the page's own use of it
  // must not be taken for this script's.
  jsc_context_clear_exception(context);
  JSCValue* value = jsc_context_evaluate(context, length ? code : "", gssize(length));
  g_variant_unref(bytes);
  if (JSCException* exception = jsc_context_get_exception(context)) {
    const std::string text = exception_text(exception);
    jsc_context_clear_exception(context);
    reply(message, false, text.c_str());
  } else {
    std::string json = "null";
    if (wanted && value && !jsc_value_is_undefined(value)) {
      if (char* encoded = jsc_value_to_json(value, 0)) {
        json = encoded;
        g_free(encoded);
      }
      // A value JSON cannot write (a function, a cycle) throws in the writer: it reads as null.
      jsc_context_clear_exception(context);
    }
    reply(message, true, json.c_str());
  }
  if (value)
    g_object_unref(value);
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
