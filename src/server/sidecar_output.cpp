// What becomes of the local service's output: log records, the bound port of the server-ready marker,
// the database-migration progress events and the termination report.

#include <charconv>

#include "base/result.hpp"
#include "base/text.hpp"
#include "ipc/events.hpp"
#include "logging/frontend.hpp"
#include "logging/logging.hpp"
#include "server/cli.hpp"
#include "server/sidecar.hpp"
#include "server/sqlite_migration.hpp"
#include "wire/wire.hpp"

namespace cli {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Logs one line of the service's output inside the "sidecar" span.
// The service's own text, escaped and bounded as a page's is, so that it cannot forge log lines.
void log_line(logging::Level level, std::string_view line) {
  logging::Span span("sidecar");
  logging::log(level, kTarget, "{}", logging::escape_frontend_text(line));
}

}  // namespace

std::string describe(const Terminated& t) {
  return "code=" + os::format_optional(t.code) + " signal=" + os::format_optional(t.signal);
}

namespace sqlite_migration {

// The typed event, checked against the registry the setup hook mounted. The payload is a declared
// type with a fixed name, so encoding and the name cannot fail.
void emit(const framework::AppHandle& app, const SqliteMigrationProgress& progress) {
  (void)ipc::emit(app, progress);
}

std::optional<SidecarEvent> parse_progress_line(FilterState& state, const framework::AppHandle& app,
                                                SidecarEvent event) {
  if (state.done)
    return event;
  const std::string* line = nullptr;
  if (auto* out = std::get_if<StdoutLine>(&event))
    line = &out->line;
  else if (auto* err = std::get_if<StderrLine>(&event))
    line = &err->line;
  if (line == nullptr)
    return event;
  auto progress = read_progress_line(*line);
  if (!progress)
    return event;
  if (progress->progress) {
    if (progress->progress->is_done())
      state.done = true;
    emit(app, *progress->progress);
  }
  return std::nullopt;
}

}  // namespace sqlite_migration

runtime::Task<void> consume_sidecar_output(framework::AppHandle app, runtime::Receiver<SidecarEvent> events,
                                           runtime::OneShotSender<PortOutcome> port,
                                           runtime::OneShotSender<Terminated> exit) {
  sqlite_migration::FilterState filter;
  bool port_sent = false;
  bool exit_sent = false;
  auto send_port = [&](PortOutcome outcome) {
    if (port_sent)
      return;
    port_sent = true;
    (void)port.send(std::move(outcome));
  };
  for (;;) {
    auto received = co_await events.recv();
    if (!received)
      break;
    auto event = sqlite_migration::parse_progress_line(filter, app, std::move(*received));
    if (!event)
      continue;
    std::visit(Overload{
                   [&](StdoutLine& out) {
                     auto marker = parse_server_ready(out.line);
                     if (!marker) {
                       logging::Span span("sidecar");
                       LOG_ERROR_WITH(kTarget, logging::fields("error", marker.error()),
                                      "Sidecar startup marker was invalid");
                       send_port(std::unexpected(marker.error()));
                     } else if (*marker) {
                       logging::Span span("sidecar");
                       LOG_INFO_WITH(kTarget, logging::fields("port", **marker),
                                     "Sidecar published its bound port");
                       send_port(**marker);
                     } else {
                       log_line(logging::Level::info, out.line);
                     }
                   },
                   [&](StderrLine& err) { log_line(logging::Level::info, err.line); },
                   [&](ReadError& error) {
                     log_line(logging::Level::error, error.text);
                     send_port(base::fail("Cannot read the local service startup output"));
                   },
                   [&](Terminated& t) {
                     {
                       logging::Span span("sidecar");
                       LOG_INFO_WITH(kTarget,
                                     logging::fields("code", os::format_optional(t.code), "signal",
                                                     os::format_optional(t.signal)),
                                     "Sidecar terminated");
                     }
                     send_port(std::unexpected("Sidecar terminated before publishing its bound port (" +
                                               describe(t) + ")"));
                     if (!exit_sent) {
                       exit_sent = true;
                       (void)exit.send(t);
                     }
                   },
               },
               *event);
  }
}

}  // namespace cli
