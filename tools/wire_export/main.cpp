// Writes the typed-binding metadata of the shell: the command signature registry (every command's
// arguments, result and doc text, the typed events, and every named type they use) as JSON and as a
// TypeScript declarations file (what the front end's typed wrappers import).

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "shell/command_registry.hpp"

namespace {

int write_to(std::string_view path, const std::string& text) {
  if (path == "-") {
    std::cout << text;
    return 0;
  }
  if (auto r = base::atomic_replace(std::string(path), text); !r) {
    std::cerr << "wire_export: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path, ts_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--json" || arg == "--ts") && i + 1 < argc) {
      (arg == "--json" ? json_path : ts_path) = argv[++i];
    } else {
      std::cerr << "usage: wire_export [--json FILE] [--ts FILE]\n";
      return 2;
    }
  }
  if (json_path.empty() && ts_path.empty())
    json_path = ts_path = "-";

  const ipc::Registry registry = shell::build_registry();
  int rc = 0;
  if (!json_path.empty())
    rc |= write_to(json_path, ipc::export_json(registry));
  if (!ts_path.empty())
    rc |= write_to(ts_path, ipc::export_typescript(registry));
  return rc;
}
