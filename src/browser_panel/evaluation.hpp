#pragma once
// Script evaluation in a panel page and the way its value comes back.
//
// A panel shows pages of any origin, and such pages cannot reach the native side through IPC; the
// one thing every page can write and the host can observe is its document title. So each evaluation
// is wrapped in a function that hands its outcome to the page's result bridge, which writes it into
// the title behind a marker prefix: in one title when short, else as a header, after which the host
// pulls numbered base64 chunks one at a time. The title handler routes each marker to the waiting
// evaluation and puts the page's own title back.
//
// The page is untrusted: it shares its script world with the bridge and can forge markers. So an
// outcome counts only when it comes from the panel the evaluation was handed to, a chunked payload
// must name the transfer's own evaluation, and a header may announce a bounded number of chunks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "browser_panel/browser_panel.hpp"
#include "browser_panel/panel_state.hpp"
#include "framework/app.hpp"
#include "runtime/runtime.hpp"

namespace ipc {
class CommandTable;
}

namespace browser_panel {

// The slots of a chunk transfer: one per announced chunk, empty until it arrived.
using ChunkSlots = std::vector<std::optional<std::string>>;

// A header may announce at most this many chunks (16.8 MB of base64): a forged header cannot make
// the host reserve memory without bound.
inline constexpr std::uint64_t max_result_chunks = 24'000;

inline constexpr std::string_view panel_not_open_text = "browser panel not open";
inline constexpr std::string_view operation_identity_text = "Browser input requires an operation identity";
inline constexpr std::string_view eval_timed_out_text = "eval timed out (no result marker from the page)";
inline constexpr std::string_view page_closed_text = "Browser page closed before completing its action";
inline constexpr std::string_view closed_during_transfer_text = "browser panel closed during transfer";
inline constexpr std::string_view not_a_result_text = "chunked payload was not a result";
inline constexpr std::string_view eval_failed_text = "eval failed";
inline constexpr std::string_view title_event = "browser-panel://title";
inline constexpr std::string_view error_event = "browser-panel://error";
inline constexpr std::string_view message_event = "browser-panel://event";

// "bv" and 32 lower-case hexadecimal digits of a fresh random UUID.
std::string new_eval_id();

// The self-calling function that evaluates `expression` (an expression, which may use await) and
// reports its outcome with `id` and the title the page had before it.
std::string eval_wrapper(std::string_view id, std::string_view expression);
// `expression` run through the agent driver's control gate under `epoch` and `operation_id`.
std::string controlled_expression(std::uint64_t epoch, std::string_view operation_id,
                                  std::string_view expression);
// Sets the document title to `title` (a JSON string literal, so no title can break out of it).
std::string title_restore_script(std::string_view title);
std::string chunk_pull_script(std::uint64_t seq);

// What the text after the marker prefix says.
struct ChunkMarker {
  std::string id;
  std::uint64_t seq = 0;
  std::string b64;
};
struct HeaderMarker {
  std::string id;
  std::uint64_t chunks = 0;
};
using ResultMarker = std::variant<EvalPayload, ChunkMarker, HeaderMarker>;
std::expected<ResultMarker, std::string> parse_result_marker(std::string_view text);

// What a chunk transfer does next.
struct PullChunk {
  std::uint64_t seq = 0;
};
struct CompleteTransfer {
  std::string text;
};
struct FailTransfer {
  std::string error;
};
using ChunkStep = std::variant<std::monostate, PullChunk, CompleteTransfer, FailTransfer>;

// Fills `slots` for a header of `count` chunks and answers the first step; a count above
// `max_result_chunks` fails the transfer and leaves `slots` empty.
ChunkStep start_chunk_transfer(std::uint64_t count, ChunkSlots& slots);
ChunkStep store_chunk(ChunkSlots& slots, std::uint64_t seq, std::string b64);

// The title handler of a panel webview (see page_events.hpp for the one the webviews call): remembers
// and announces ordinary titles, routes markers. Runs on the main thread.
void on_title_changed(const framework::AppHandle& app, BrowserPanelState& state, std::string_view label,
                      std::string_view title);

// The command bodies.
std::expected<void, std::string> eval(const framework::AppHandle& app, BrowserPanelState& state,
                                      const std::optional<std::string>& id, const std::string& js);
runtime::Task<std::expected<std::string, std::string>> eval_result(framework::AppHandle app,
                                                                   std::shared_ptr<BrowserPanelState> state,
                                                                   std::optional<std::string> id,
                                                                   std::string expression,
                                                                   std::optional<std::uint64_t> control_epoch,
                                                                   std::optional<std::string> operation_id);
// Checks that `raw` reads as JSON and emits it, unchanged, as a JSON string.
std::expected<void, std::string> post_message(const framework::AppHandle& app, const std::string& raw);

void install_evaluation_commands(ipc::CommandTable& table);

}  // namespace browser_panel
