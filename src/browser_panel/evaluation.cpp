#include "browser_panel/evaluation.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "browser_panel/commands.hpp"
#include "browser_panel/page_events.hpp"
#include "browser_panel/panel_state.hpp"
#include "computer/control_state.hpp"
#include "ipc/command_table.hpp"
#include "wire/json.hpp"
#include "wire/wire.hpp"

namespace browser_panel {

namespace json = boost::json;

namespace {

json::value json_text(std::string_view text) {
  return json::value(json::string(text.data(), text.size()));
}

void remember_title(BrowserPanelState& state, std::string_view label, std::string_view title) {
  if (auto registry = state.registry.lock())
    (*registry)->titles[std::string(label)] = std::string(title);
}

std::optional<std::string> remembered_title(BrowserPanelState& state, std::string_view label) {
  auto registry = state.registry.lock();
  if (!registry)
    return std::nullopt;
  auto it = (*registry)->titles.find(label);
  if (it == (*registry)->titles.end())
    return std::nullopt;
  return it->second;
}

void remove_pending(BrowserPanelState& state, std::string_view id) {
  std::optional<PendingEval> dropped;  // released outside the lock
  auto registry = state.registry.lock_ignoring_poison();
  auto& evals = registry->evals;
  if (auto it = evals.find(id); it != evals.end()) {
    dropped.emplace(std::move(it->second));
    evals.erase(it);
  }
}

// Puts the page's own title back over a marker: `title` when the page reported it, else the last
// ordinary title seen. Every marker the host has taken up is replaced so, read or not: a marker left
// standing would be taken by the next evaluation as the page's title.
void restore_title(const framework::AppHandle& app, BrowserPanelState& state, std::string_view label,
                   std::optional<std::string> title = std::nullopt) {
  // A page without a title of its own gets its empty title back too, or the marker would stay.
  if (!title)
    title = remembered_title(state, label);
  if (title)
    if (auto webview = app.get_webview(label))
      (void)webview->eval(title_restore_script(*title));
}

// Puts the page's own title back and completes the evaluation the payload names.
void deliver_result(const framework::AppHandle& app, BrowserPanelState& state, std::string_view label,
                    EvalPayload payload, std::optional<std::string_view> transfer_id = std::nullopt) {
  restore_title(app, state, label, payload.title);
  EvalOutcome outcome =
      payload.ok ? EvalOutcome(payload.result.value_or(json::value(nullptr)))
                 : EvalOutcome(std::unexpected(payload.error.value_or(std::string(eval_failed_text))));
  if (transfer_id && payload.id != *transfer_id) {
    // A chunked payload answers only the evaluation whose transfer carried it.
    resolve_eval(state, *transfer_id, std::unexpected(std::string(not_a_result_text)), label);
    return;
  }
  resolve_eval(state, payload.id, std::move(outcome), label);
}

void pull_chunks(const framework::AppHandle& app, BrowserPanelState& state, std::string_view label,
                 std::string_view id, ChunkStep step) {
  if (auto* pull = std::get_if<PullChunk>(&step)) {
    auto webview = app.get_webview(label);
    if (!webview) {
      resolve_eval(state, id, std::unexpected(std::string(closed_during_transfer_text)), label);
      return;
    }
    (void)webview->eval(chunk_pull_script(pull->seq));
  } else if (auto* complete = std::get_if<CompleteTransfer>(&step)) {
    auto marker = parse_result_marker(complete->text);
    if (auto* payload = marker ? std::get_if<EvalPayload>(&*marker) : nullptr) {
      deliver_result(app, state, label, std::move(*payload), id);
      return;
    }
    restore_title(app, state, label);
    resolve_eval(state, id, std::unexpected(marker ? std::string(not_a_result_text) : marker.error()), label);
  } else if (auto* fail = std::get_if<FailTransfer>(&step)) {
    EvalPayload payload;
    payload.id = std::string(id);
    payload.ok = false;
    payload.error = fail->error;
    deliver_result(app, state, label, std::move(payload));
  } else {
    // A marker that continues no transfer (its evaluation is gone, or the chunk is not one that was
    // asked for): nothing more comes for it.
    restore_title(app, state, label);
  }
}

// The slots of the evaluation `id` waiting on `label`, under the lock, for one step.
template <typename F>
ChunkStep with_transfer(BrowserPanelState& state, std::string_view id, std::string_view label, F&& step) {
  auto registry = state.registry.lock();
  if (!registry)
    return std::monostate{};
  auto& evals = (*registry)->evals;
  auto it = evals.find(id);
  if (it == evals.end() || it->second.label != label)
    return std::monostate{};
  return step(it->second);
}

}  // namespace

std::string new_eval_id() {
  std::string hex = base::uuid_v4();
  std::erase(hex, '-');
  return "bv" + hex;
}

std::string eval_wrapper(std::string_view id, std::string_view expression) {
  std::string clean_id(id);
  std::erase(clean_id, '"');
  // The expression stands alone on its lines, so a trailing line comment cannot swallow the wrapper.
  return fmt::format(
      "(function(){{var __bvId=\"{}\";var __bvTitle=document.title;"
      "function __bvErr(e){{try{{if(e&&typeof e.message===\"string\"&&e.message)return "
      "e.message;}}catch(_){{}}"
      "try{{return String(e);}}catch(_){{return \"error\";}}}}"
      "function __bvEmit(p){{p.id=__bvId;p.title=__bvTitle;if(window.__BV_RESULT__)window.__BV_RESULT__(p);}}"
      "function __bvFail(e){{try{{__bvEmit({{ok:false,error:__bvErr(e)}});}}catch(_){{}}}}"
      "try{{(async function(){{return "
      "(\n{}\n);}})().then(function(v){{__bvEmit({{ok:true,result:v===undefined?null:v}});}},"
      "__bvFail).catch(__bvFail);}}catch(e){{__bvFail(e);}}}})();",
      clean_id, expression);
}

std::string controlled_expression(std::uint64_t epoch, std::string_view operation_id,
                                  std::string_view expression) {
  std::string quoted;
  wire::append_string(quoted, operation_id);
  return fmt::format("window.__BV_AGENT__.controlled({}, {}, async () => ({}))", epoch, quoted, expression);
}

std::string title_restore_script(std::string_view title) {
  // JSON text is a JavaScript string literal once U+2028 and U+2029 are escaped too.
  std::string literal;
  wire::append_string(literal, title);
  std::string safe;
  safe.reserve(literal.size());
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 || literal.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (literal[i] == '<') {
      safe += "\\u003c";
    } else {
      safe += literal[i];
    }
  }
  return "document.title = " + safe + ";";
}

std::string chunk_pull_script(std::uint64_t seq) {
  return fmt::format("window.__BV_CHUNK__({});", seq);
}

std::expected<ResultMarker, std::string> parse_result_marker(std::string_view text) {
  auto parsed = wire::parse(text, {.duplicates = wire::Duplicates::last_wins});
  if (!parsed)
    return std::unexpected(fmt::format("parse marker: {} (raw: {})", parsed.error().message, text));
  if (!parsed->is_object())
    return std::unexpected(fmt::format("marker is not a JSON object (raw: {})", text));
  const json::object& object = parsed->as_object();
  auto id_of = [&] {
    auto it = object.find("id");
    return it != object.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                         : std::string();
  };
  auto unsigned_of = [](const json::value& v) -> std::optional<std::uint64_t> {
    if (v.is_uint64())
      return v.as_uint64();
    if (v.is_int64() && v.as_int64() >= 0)
      return static_cast<std::uint64_t>(v.as_int64());
    return std::nullopt;
  };
  if (object.contains("ok")) {
    auto payload = wire::from_value<EvalPayload>(*parsed);
    if (!payload)
      return std::unexpected(fmt::format("parse eval result: {} (raw: {})", payload.error().message, text));
    return ResultMarker(std::move(*payload));
  }
  if (auto b64 = object.find("chunk_b64"); b64 != object.end()) {
    auto seq = object.find("chunk_seq");
    std::optional<std::uint64_t> number = seq != object.end() ? unsigned_of(seq->value()) : std::nullopt;
    if (!number)
      return std::unexpected(fmt::format("chunk missing numeric chunk_seq (raw: {})", text));
    if (!b64->value().is_string())
      return std::unexpected(fmt::format("chunk_b64 not a string (raw: {})", text));
    return ResultMarker(ChunkMarker{id_of(), *number, std::string(b64->value().as_string())});
  }
  if (auto chunks = object.find("chunks"); chunks != object.end()) {
    auto count = unsigned_of(chunks->value());
    if (!count)
      return std::unexpected(fmt::format("header chunks not a number (raw: {})", text));
    return ResultMarker(HeaderMarker{id_of(), *count});
  }
  return std::unexpected(fmt::format("unrecognized result marker (raw: {})", text));
}

ChunkStep start_chunk_transfer(std::uint64_t count, ChunkSlots& slots) {
  slots.clear();
  if (count > max_result_chunks)
    return FailTransfer{
        fmt::format("chunked result too large: {} chunks announced, at most {}", count, max_result_chunks)};
  slots.assign(static_cast<std::size_t>(count), std::nullopt);
  if (count == 0)
    return CompleteTransfer{};
  return PullChunk{0};
}

ChunkStep store_chunk(ChunkSlots& slots, std::uint64_t seq, std::string b64) {
  if (seq >= slots.size() || slots[seq])
    return std::monostate{};
  slots[seq] = std::move(b64);
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i])
      return PullChunk{i};
  std::string joined;
  for (auto& slot : slots)
    joined += *slot;
  auto bytes = base::base64_decode(joined);
  if (!bytes)
    return FailTransfer{"decode chunked result: not canonical standard base64"};
  if (const std::size_t valid = base::utf8_valid_prefix(*bytes); valid != bytes->size())
    return FailTransfer{fmt::format("chunked result not utf-8: invalid byte sequence at offset {}", valid)};
  return CompleteTransfer{std::move(*bytes)};
}

void on_title_changed(const framework::AppHandle& app, BrowserPanelState& state, std::string_view label,
                      std::string_view title) {
  if (!title.starts_with(result_marker)) {
    remember_title(state, label, title);
    app.emit(title_event, json::array{json_text(label), json_text(title)});
    return;
  }
  auto marker = parse_result_marker(title.substr(result_marker.size()));
  if (!marker) {
    app.emit(error_event, json_text(marker.error()));
    restore_title(app, state, label);
    return;
  }
  if (auto* payload = std::get_if<EvalPayload>(&*marker)) {
    deliver_result(app, state, label, std::move(*payload));
  } else if (auto* header = std::get_if<HeaderMarker>(&*marker)) {
    ChunkStep step = with_transfer(state, header->id, label, [&](PendingEval& pending) -> ChunkStep {
      pending.chunks.emplace();
      return start_chunk_transfer(header->chunks, *pending.chunks);
    });
    pull_chunks(app, state, label, header->id, std::move(step));
  } else {
    auto& chunk = std::get<ChunkMarker>(*marker);
    ChunkStep step = with_transfer(state, chunk.id, label, [&](PendingEval& pending) -> ChunkStep {
      if (!pending.chunks)
        return std::monostate{};
      return store_chunk(*pending.chunks, chunk.seq, std::move(chunk.b64));
    });
    pull_chunks(app, state, label, chunk.id, std::move(step));
  }
}

void on_title_changed(const framework::AppHandle& app, const std::string& label, const std::string& title) {
  if (const auto state = app.try_state<BrowserPanelState>())
    on_title_changed(app, *state, label, title);
}

std::expected<void, std::string> eval(const framework::AppHandle& app, BrowserPanelState& state,
                                      const std::optional<std::string>& id, const std::string& js) {
  auto webview = webview_for(app, state, id);
  if (!webview)
    return std::unexpected(std::string(panel_not_open_text));
  // The page is a site's: the script is one of its own scripts, and carries no gesture of the person's.
  return webview->eval(js, framework::ScriptGesture::withheld);
}

namespace {

runtime::Task<std::expected<std::string, std::string>> await_eval(
    EvalTiming timing, std::optional<std::uint64_t> epoch, runtime::OneShotReceiver<EvalOutcome> receiver) {
  auto time = runtime::time_or_default(timing.time);
  const auto deadline = time->steady_now() + timing.deadline;
  for (;;) {
    if (epoch)
      if (auto checked = computer::control::check_epoch(*epoch); !checked)
        co_return std::unexpected(checked.error());
    auto received = receiver.try_recv();
    if (received) {
      if (!*received)
        co_return std::unexpected(received->error());
      co_return wire::write(**received);
    }
    if (received.error() == runtime::TryRecvError::closed)
      co_return std::unexpected(std::string(page_closed_text));
    if (time->steady_now() >= deadline)
      co_return std::unexpected(std::string(eval_timed_out_text));
    co_await time->sleep(timing.poll);
  }
}

}  // namespace

runtime::Task<std::expected<std::string, std::string>> eval_result(framework::AppHandle app,
                                                                   std::shared_ptr<BrowserPanelState> state,
                                                                   std::optional<std::string> id,
                                                                   std::string expression,
                                                                   std::optional<std::uint64_t> control_epoch,
                                                                   std::optional<std::string> operation_id) {
  if (control_epoch) {
    if (auto checked = computer::control::refresh_and_check_epoch(app, *control_epoch); !checked)
      co_return std::unexpected(checked.error());
    if (!operation_id || operation_id->empty() || operation_id->size() > 200)
      co_return std::unexpected(std::string(operation_identity_text));
    expression = controlled_expression(*control_epoch, *operation_id, expression);
  }
  auto webview = webview_for(app, *state, id);
  if (!webview)
    co_return std::unexpected(std::string(panel_not_open_text));

  const std::string eval_id = new_eval_id();
  auto [sender, receiver] = runtime::oneshot<EvalOutcome>();
  {
    std::optional<PendingEval> replaced;  // released outside the lock
    auto registry = state->registry.lock_ignoring_poison();
    auto& slot = registry->evals[eval_id];
    replaced.emplace(std::move(slot));
    slot = PendingEval{std::move(sender), std::nullopt, webview->label()};
  }
  if (control_epoch)
    if (auto checked = computer::control::check_epoch(*control_epoch); !checked) {
      remove_pending(*state, eval_id);
      co_return std::unexpected(checked.error());
    }
  if (auto handed = webview->eval(eval_wrapper(eval_id, expression), framework::ScriptGesture::withheld);
      !handed) {
    remove_pending(*state, eval_id);
    co_return std::unexpected(handed.error());
  }
  // The wait polls on a timer rather than holding a thread of the blocking pool for up to its
  // deadline: many waiting evaluations (a region selection waits for the user) cannot starve it.
  auto answer = co_await await_eval(state->eval_timing, control_epoch, std::move(receiver));
  remove_pending(*state, eval_id);
  co_return answer;
}

std::expected<void, std::string> post_message(const framework::AppHandle& app, const std::string& raw) {
  if (auto parsed = wire::parse(raw, {.duplicates = wire::Duplicates::last_wins}); !parsed)
    return std::unexpected(parsed.error().message);
  app.emit(message_event, json_text(raw));
  return {};
}

void install_evaluation_commands(ipc::CommandTable& table) {
  table.set_body<ipc::Cmd::browser_panel_eval>(
      [](ipc::AppHandle app, ipc::bp::State state, ipc::bp::Id id,
         std::string js) -> runtime::Task<ipc::Fallible<void>> { co_return eval(app, *state, id, js); });
  table.set_body<ipc::Cmd::browser_panel_eval_result>(
      [](ipc::AppHandle app, ipc::bp::State state, ipc::bp::Id id, std::string expression,
         ipc::bp::Epoch epoch,
         std::optional<std::string> operation_id) -> runtime::Task<ipc::Fallible<std::string>> {
        std::optional<std::uint64_t> value;
        if (epoch)
          value = epoch->value;
        co_return co_await eval_result(app, state, std::move(id), std::move(expression), value,
                                       std::move(operation_id));
      });
  table.set_body<ipc::Cmd::browser_panel_message>(
      [](ipc::AppHandle app, std::string raw) -> ipc::Fallible<void> { return post_message(app, raw); });
}

}  // namespace browser_panel
