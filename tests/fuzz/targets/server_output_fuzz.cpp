// Fuzz target: the local service's standard-output lines the shell reads: the server-ready marker and
// the database-migration progress lines (every line of the input goes to both readers), and the
// configuration the service's command line prints (the whole input).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/cli.hpp"
#include "server/server.hpp"
#include "server/sqlite_migration.hpp"
#include "targets/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view whole = input;
  (void)server::read_printed_config(whole);
  while (true) {
    const std::size_t newline = input.find('\n');
    const std::string_view line = input.substr(0, newline);
    auto marker = cli::parse_server_ready(line);
    if (marker && *marker && **marker == 0)
      fuzz_check::fail("server_output", "server-ready marker with port 0 accepted", whole);
    if (auto progress = cli::sqlite_migration::read_progress_line(line); progress && progress->progress)
      (void)*progress->progress;
    if (newline == std::string_view::npos)
      break;
    input.remove_prefix(newline + 1);
  }
  return 0;
}
