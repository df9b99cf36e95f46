#pragma once
// What the engine's pages are given to reach the program, and how our own pages are addressed in the
// engine. Free of GTK and WebKit, so the rules can be tested without a display.
//
// The front end is served under the custom scheme "app" at host "localhost" ("app://localhost/..."),
// the form the one app-origin rule already knows: the engine cannot serve "http://app.localhost/", and
// a scheme of our own keeps the pages off every web origin. The scheme is registered as local, so
// pages of other origins can neither load, frame nor open it, and as secure and CORS-enabled, so our
// pages keep the features a secure origin has. The framework's records keep the http form the rest of
// the program compares against; the engine is handed the scheme form.
//
// Page calls travel this way: a script in the page's world gives every frame `__BREVARO_IPC__`
// (invoke, listen, emit, channel) and hands each request to its frame's document as a DOM event. A
// script in an isolated world, injected into every frame and out of reach of page code, takes the
// request, adds its own frame's location (the page cannot change what that world reads) and passes it
// to a message handler registered only in that world, whose reply goes back to the same frame. The
// origin the access check judges is therefore the calling frame's as the engine loaded it.
//
// What goes the other way (answers, channel messages, events) is handed to the page by the same
// isolated world, and only to the document it is for: each document's world has a mark of its own
// that its requests carry, a channel belongs to the document that made it, and a document that has
// gone (a navigation, a reload) takes its channels with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework_webkitgtk/page_extension.hpp"

namespace framework_webkitgtk {

// The custom scheme the embedded front end is served under, and its origin.
inline constexpr std::string_view kEngineAppScheme = "app";
inline constexpr std::string_view kEngineAppOrigin = "app://localhost";
// The isolated script world of the bridge, and its message handler (registered in that world only).
inline constexpr std::string_view kBridgeWorld = "brevaro-bridge";
inline constexpr std::string_view kBridgeHandler = "brevaro";

// The address to hand the engine: our own pages ("http://app.localhost/x") in the scheme form, every
// other address as it is.
std::string to_engine_url(std::string_view url);
// The address the framework keeps for what the engine shows: the scheme form of our pages back in
// the http form, every other address as it is.
std::string from_engine_url(std::string_view url);

// The origin of a frame as its isolated world reported it: "null" for an opaque origin, otherwise the
// origin read from the frame's own address (scheme, host and port). Nothing when it cannot be read.
std::optional<std::string> frame_origin_of(std::string_view reported_origin, std::string_view href);

// The script of the page's world (every frame, at document start).
std::string_view page_world_script();
// The script of the isolated world (every frame, at document start).
std::string_view isolated_world_script();

// What the program sends a page goes through that page's isolated world: the body of a function run
// there with the arguments `kind` ("event" or "channel"), `mark` (the document a channel message is
// for, as its isolated world named it in its requests) and `text` (the message below). It hands the
// text to the page only when the world still holds that document (for an event: when the frame is a
// main frame of our own origin), and answers whether it did.
std::string_view delivery_function();
// The texts it hands over: an event (name and payload as JSON texts) and a channel message.
std::string event_message(std::string_view name_json, std::string_view payload_json);
std::string channel_message(std::uint64_t channel, std::string_view message_json);

}  // namespace framework_webkitgtk
