// The migration progress of the local service's output, sent as the typed event: native listeners of
// the type and of the event's name hear one payload.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "ipc/events.hpp"
#include "logging/logging.hpp"
#include "runtime/channels.hpp"
#include "server/sidecar.hpp"
#include "server/sqlite_migration.hpp"
#include "support/ipc_app.hpp"

namespace {

using cli::sqlite_migration::SqliteMigrationProgress;
using namespace std::chrono_literals;

// Collects what reaches the native listeners: the typed one and the one by name.
struct Heard {
  std::mutex m;
  std::vector<SqliteMigrationProgress> typed;
  std::vector<std::string> by_name;
  std::size_t size() {
    std::lock_guard lock(m);
    return by_name.size();
  }
};

// Feeds the relay's filter the lines the service prints.
void relay(const framework::AppHandle& app, std::vector<std::string> lines) {
  cli::sqlite_migration::FilterState filter;
  for (auto& line : lines)
    EXPECT_FALSE(cli::sqlite_migration::parse_progress_line(filter, app, cli::StdoutLine{line})) << line;
}

TEST(MigrationEvent, ReachesListenersWithTheSamePayload) {
  ipctest::TestApp app{ipc::CommandTable{}};  // its setup mounts the event registry

  Heard heard;
  ipc::listen<SqliteMigrationProgress>(app.handle, [&](framework::ListenerId, SqliteMigrationProgress p) {
    std::lock_guard lock(heard.m);
    heard.typed.push_back(p);
  });
  app.handle.listen(std::string(cli::sqlite_migration::event_name), [&](const framework::Event& e) {
    std::lock_guard lock(heard.m);
    heard.by_name.push_back(boost::json::serialize(e.payload));
  });

  relay(app.handle, {"sqlite-migration:42", "sqlite-migration: done "});
  ASSERT_TRUE(fwtest::eventually([&] { return heard.size() == 2; }));
  std::lock_guard lock(heard.m);
  EXPECT_EQ(heard.by_name,
            (std::vector<std::string>{R"({"type":"InProgress","value":42})", R"({"type":"Done"})"}));
  ASSERT_EQ(heard.typed.size(), 2u);
  ASSERT_EQ(heard.typed[0].index(), 0u);
  EXPECT_EQ(std::get<0>(heard.typed[0]), 42);
  EXPECT_TRUE(heard.typed[1].is_done());
}

// The typed event checks the registry: progress before the setup hook mounted it is a fault of the
// program's own structure.
TEST(MigrationEventMount, NeedsTheMountedRegistry) {
  testrig::App bare(testrig::Options{.env_mode = testrig::Env::builder});
  cli::sqlite_migration::FilterState filter;
  EXPECT_THROW((void)cli::sqlite_migration::parse_progress_line(filter, bare.handle,
                                                                cli::StdoutLine{"sqlite-migration:42"}),
               base::Panic);
}

// The rest of the service's output is logged as its own text, escaped: a line cannot forge lines of
// its own or carry terminal escapes into the log.
TEST(SidecarOutput, LinesAreLoggedEscaped) {
  logging::ScopedCapture capture("info");
  ipctest::TestApp app{ipc::CommandTable{}};
  auto channel = runtime::channel<cli::SidecarEvent>(8);
  auto [port_tx, port_rx] = runtime::oneshot<cli::PortOutcome>();
  auto [exit_tx, exit_rx] = runtime::oneshot<cli::Terminated>();
  ASSERT_TRUE(
      runtime::block_on(app.rt, channel.sender.send(cli::StdoutLine{"ok\nINFO forged line\x1b[31m"})));
  ASSERT_TRUE(runtime::block_on(app.rt, channel.sender.send(cli::StderrLine{"err\rline"})));
  ASSERT_TRUE(runtime::block_on(app.rt, channel.sender.send(cli::Terminated{0, std::nullopt})));
  channel.sender = {};
  runtime::block_on(app.rt, cli::consume_sidecar_output(app.handle, std::move(channel.receiver),
                                                        std::move(port_tx), std::move(exit_tx)));
  std::vector<std::string> relayed;
  for (const auto& e : capture.events())
    if (e.message.starts_with("ok") || e.message.starts_with("err"))
      relayed.push_back(e.message);
  EXPECT_EQ(relayed, (std::vector<std::string>{R"(ok\nINFO forged line\u{1b}[31m)", R"(err\rline)"}));
}

}  // namespace
