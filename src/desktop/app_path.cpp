#include "desktop/app_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/files.hpp"
#include "base/text.hpp"
#include "os/process.hpp"
#include "plugins/opener.hpp"

namespace os::windows {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ends_with_exe(std::string_view text) {
  return text.size() >= 4 && base::ascii_iequals(text.substr(text.size() - 4), ".exe");
}

bool has_extension(const fs::path& path, std::string_view ext) {
  const std::string e = path.extension().string();
  return e.size() == ext.size() + 1 && base::ascii_iequals(std::string_view(e).substr(1), ext);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A path from the system as text: whatever is not UTF-8 becomes U+FFFD.
std::string path_text(const fs::path& path) {
  return base::utf8_lossy(path.native());
}

std::optional<std::string> env_of(const AppPathSystem& system, std::string_view name) {
  if (system.env)
    return system.env(name);
  if (const char* v = std::getenv(std::string(name).c_str()))
    return std::string(v);
  return std::nullopt;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// What `where` prints for a name when there is no such program here: every executable of that name in
// the PATH folders, in PATH order. Relative PATH entries are skipped, so the answer never depends on
// the working folder; a name with a folder in it is no program name.
std::optional<std::string> search_path(std::string_view candidate) {
  if (candidate.empty() || candidate.find_first_of("/\\") != std::string_view::npos || candidate == "." ||
      candidate == "..")
    return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::string out;
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/')
      continue;
    const fs::path p = fs::path(dir) / candidate;
    if (is_executable_file(p))
      out += p.string() + "\n";
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

std::optional<std::string> default_where(std::string_view candidate, std::chrono::milliseconds limit) {
  auto program = plugins::opener::resolve_program("where");
  if (!program)
    return search_path(candidate);
  os::SpawnOptions spawn;
  spawn.program = *program;
  spawn.args = {std::string(candidate)};
  spawn.environment = os::Environment::inherit();
  auto run = os::run_capture(spawn, limit);
  if (!run || run->timed_out || run->status.code != 0)
    return std::nullopt;
  return std::move(run->stdout_bytes);
}

// Lists `dir` for an executable whose name matches `key` (one key contains the other). A stem key of
// fewer than two characters matches nothing: an empty one ("_.exe") is contained in every name, and a
// single letter in most.
std::optional<std::string> neighbour_in(const fs::path& dir, std::string_view key) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec)
      return std::nullopt;
    const fs::path& entry = it->path();
    if (!has_extension(entry, "exe"))
      continue;
    const std::string stem = entry.stem().string();
    if (!base::utf8_valid(stem))
      continue;
    const std::string stem_key = compact_key(stem);
    if (stem_key.size() < 2)
      continue;
    if (stem_key.find(key) != std::string::npos || key.find(stem_key) != std::string_view::npos)
      return path_text(entry);
  }
  return std::nullopt;
}

// The answer from one lookup's output lines (at least one).
std::string answer_from_lines(const std::vector<std::string>& lines, std::string_view name_key,
                              const AppPathSystem& system) {
  for (const std::string& line : lines)
    if (has_extension(fs::path(line), "exe"))
      return line;
  for (const std::string& line : lines) {
    const fs::path p(line);
    if (has_extension(p, "cmd") || has_extension(p, "bat")) {
      if (auto target = shim_target(line, system))
        return *target;
    } else if (p.extension().empty()) {
      for (const char* ext : {".cmd", ".bat"}) {
        const std::string script = line + ext;
        if (!path_exists(script))
          continue;
        if (auto target = shim_target(script, system))
          return *target;
      }
    }
  }
  if (!name_key.empty()) {
    for (const std::string& line : lines) {
      fs::path dir = fs::path(line).parent_path();
      for (int level = 0; level < 3 && !dir.empty(); ++level) {
        if (auto found = neighbour_in(dir, name_key))
          return *found;
        const fs::path up = dir.parent_path();
        if (up == dir)
          break;
        dir = up;
      }
    }
  }
  return lines.front();
}

// The App Paths key names: the candidates' file names, each ending in ".exe", without repeats.
std::vector<std::string> registry_key_names(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& candidate : list) {
    std::string_view cleaned = clean_name(candidate);
    if (cleaned.empty())
      continue;
    std::string_view last = cleaned;
    if (const auto sep = cleaned.find_last_of("/\\"); sep != std::string_view::npos)
      last = cleaned.substr(sep + 1);
    std::string key(base::utf8_valid(last) ? last : cleaned);
    if (!ends_with_exe(key))
      key += ".exe";
    bool present = false;
    for (const std::string& k : out)
      present = present || base::ascii_iequals(k, key);
    if (!present)
      out.push_back(std::move(key));
  }
  return out;
}

// The value's text: UTF-16 up to its first NUL, decoded lossily, trimmed.
std::string registry_text(const std::string& bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t u =
        char16_t(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (u == 0)
      break;
    units.push_back(u);
  }
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      base::utf8_append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::utf8_append(out, 0xFFFD);
    } else {
      base::utf8_append(out, u);
    }
  }
  return std::string(base::trim(out));
}

std::optional<std::string> from_registry(const std::vector<std::string>& list, const AppPathSystem& system) {
  if (!system.read_default_value)
    return std::nullopt;
  struct Location {
    RegistryRoot root;
    std::string_view subkey;
  };
  static constexpr std::array<Location, 3> locations = {{
      {RegistryRoot::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\"},
      {RegistryRoot::local_machine, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\"},
      {RegistryRoot::local_machine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths\\"},
  }};
  for (const std::string& key : registry_key_names(list)) {
    for (const Location& at : locations) {
      auto value = system.read_default_value(at.root, std::string(at.subkey) + key);
      if (!value || value->bytes.empty() || (value->type != 1 && value->type != 2) || value->bytes.size() < 2)
        continue;
      const std::string text = registry_text(value->bytes);
      if (text.empty())
        continue;
      auto exe = executable_in_command(text);
      if (!exe)
        continue;
      const std::string path(clean_name(expand_env_vars(*exe, system)));
      if (path_exists(path))
        return path;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view clean_name(std::string_view name) {
  name = base::trim(name);
  while (!name.empty() && name.front() == '"')
    name.remove_prefix(1);
  while (!name.empty() && name.back() == '"')
    name.remove_suffix(1);
  return name;
}

std::string compact_key(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_alnum(c))
      out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return out;
}

std::string slug(std::string_view lowered) {
  std::string out;
  bool gap = false;
  for (char c : lowered) {
    if (is_ascii_alnum(c)) {
      if (gap && !out.empty())
        out += '_';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

void push_candidate(std::vector<std::string>& list, std::string_view text) {
  const std::string_view cleaned = clean_name(text);
  if (cleaned.empty())
    return;
  for (const std::string& present : list)
    if (base::ascii_iequals(present, cleaned))
      return;
  list.emplace_back(cleaned);
}

std::vector<std::string> candidates(std::string_view name) {
  std::vector<std::string> list;
  const std::string_view twice = clean_name(clean_name(name));
  if (twice.empty())
    return list;
  const std::string lowered = base::ascii_lower(twice);
  push_candidate(list, twice);
  if (!ends_with_exe(lowered))
    push_candidate(list, std::string(twice) + ".exe");
  if (const std::string s = slug(lowered); !s.empty()) {
    push_candidate(list, s);
    push_candidate(list, s + ".exe");
  }
  if (const std::string k = compact_key(lowered); !k.empty()) {
    push_candidate(list, k);
    push_candidate(list, k + ".exe");
  }
  if (lowered == "sublime text" || lowered == "sublime-text" || lowered == "sublime_text" ||
      lowered == "sublime text.exe")
    for (const char* alias : {"subl", "subl.exe", "sublime_text", "sublime_text.exe"})
      push_candidate(list, alias);
  return list;
}

std::optional<std::string> executable_in_command(std::string_view text) {
  text = base::trim(text);
  if (text.empty())
    return std::nullopt;
  if (text.front() == '"') {
    const auto close = text.find('"', 1);
    if (close != std::string_view::npos) {
      const std::string_view quoted = base::trim(text.substr(1, close - 1));
      if (base::ascii_lower(quoted).find(".exe") != std::string::npos)
        return std::string(quoted);
    }
  }
  const auto at = base::ascii_lower(text).find(".exe");
  if (at == std::string::npos)
    return std::nullopt;
  std::string_view through = base::trim(text.substr(0, at + 4));
  while (!through.empty() && through.front() == '"')
    through.remove_prefix(1);
  while (!through.empty() && through.back() == '"')
    through.remove_suffix(1);
  return std::string(through);
}

std::string expand_env_vars(std::string_view text, const AppPathSystem& system) {
  std::string out;
  while (true) {
    const auto open = text.find('%');
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      return out;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (name.empty()) {
      out += '%';
    } else if (auto value = env_of(system, name); value && base::utf8_valid(*value)) {
      out += *value;
    } else {
      out += text.substr(open, close - open + 1);
    }
    text = text.substr(close + 1);
  }
}

// A shim is a line or two of script; anything far larger is no shim.
constexpr std::size_t kShimLimit = 1u << 20;

std::optional<std::string> shim_target(const std::string& script, const AppPathSystem& system) {
  // Read through a close-on-exec descriptor (a stream's is not), as every file of ours.
  auto read = base::read_file_bounded(script, kShimLimit);
  if (!read)
    return std::nullopt;
  const std::string text = base::utf8_lossy(*read);
  std::string_view rest = text;
  while (true) {
    const auto quote = rest.find('"');
    const std::string_view piece = rest.substr(0, quote);
    if (auto exe = executable_in_command(piece)) {
      const std::string lowered = base::ascii_lower(*exe);
      if (const auto marker = lowered.find("%~dp0"); marker != std::string::npos) {
        fs::path dir = fs::path(script).parent_path();
        if (dir.empty())
          return std::nullopt;
        std::string tail = exe->substr(marker + 5);
        for (char& c : tail)
          if (c == '/')
            c = '\\';
        std::string_view parts = tail;
        while (true) {
          const auto sep = parts.find('\\');
          const std::string_view part = parts.substr(0, sep);
          if (part == "..")
            dir = dir.parent_path();
          else if (!part.empty() && part != ".")
            dir /= std::string(part);
          if (sep == std::string_view::npos)
            break;
          parts = parts.substr(sep + 1);
        }
        if (path_exists(dir))
          return path_text(dir);
      } else if (const std::string expanded = expand_env_vars(*exe, system); path_exists(expanded)) {
        return expanded;
      }
    }
    if (quote == std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(quote + 1);
  }
}

std::vector<std::string> output_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  const std::string text = base::utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    line = base::trim(line);
    if (!line.empty())
      lines.emplace_back(line);
    if (lf == std::string_view::npos)
      break;
    rest = rest.substr(lf + 1);
  }
  return lines;
}

std::optional<std::string> resolve_app_path(std::string_view name, const AppPathSystem& system) {
  // The system reads a name only up to a NUL byte: "/tmp/outside.txt\0x" would be found as the file
  // before it and answered with the byte in it. No program's name holds one.
  if (name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string_view cleaned = clean_name(name);
  if (cleaned.empty())
    return std::nullopt;
  if (fs::path(cleaned).is_absolute() && path_exists(fs::path(cleaned)))
    return std::string(cleaned);
  const std::string name_key = compact_key(cleaned);
  const std::vector<std::string> list = candidates(cleaned);

  const auto deadline = Clock::now() + system.time_limit;
  for (const std::string& candidate : list) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero())
      break;
    auto output = system.where ? system.where(candidate, left) : default_where(candidate, left);
    if (!output)
      continue;
    const std::vector<std::string> lines = output_lines(*output);
    if (!lines.empty())
      return answer_from_lines(lines, name_key, system);
  }
  return from_registry(list, system);
}

}  // namespace os::windows
