// Fuzz target: the texts of the small files the shell keeps and reads back: the computer-use access
// settings, the computer-control state, the saved voice and appshots shortcut choices, the session
// settings store, the account store and the remembered session's secret. The first byte picks the
// file; the rest is its text. What a reader accepts must encode to text the same reader takes back
// unchanged, since the shell writes back what it read.
//
// The account store's protected values are opened with a fixed key written to a temporary folder at
// start, so the seeds can hold forms sealed with it (seed6). Seeds' first bytes: 0 access settings,
// 1 computer-control state, 2 voice shortcut, 3 appshots shortcut, 4 session settings store, 5
// account store, 6 remembered session secret.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/account_store_values.hpp"
#include "account/data_protection.hpp"
#include "computer/computer_control.hpp"
#include "computer/computer_policy.hpp"
#include "lyceo/stored_records.hpp"
#include "targets/fuzz_check.hpp"
#include "voice/appshots_shortcut.hpp"
#include "voice/voice_shortcut.hpp"
#include "wire/wire.hpp"

namespace {

std::string_view stores_fuzz_input;

template <class T>
void stores_round_trip(std::string_view text) {
  auto decoded = wire::from_json<T>(text);
  if (!decoded)
    return;
  const std::string once = wire::to_json(*decoded);
  auto again = wire::from_json<T>(once);
  if (!again)
    fuzz_check::fail("stores", "written text does not read back", stores_fuzz_input,
                     once + " -> " + again.error().message);
  if (wire::to_json(*again) != once)
    fuzz_check::fail("stores", "round trip changed the value", stores_fuzz_input, once);
}

template <class Choice>
void shortcut_choice(std::expected<Choice, wire::Error> (*read)(std::string_view),
                     std::string (*write)(Choice), std::string_view text) {
  auto choice = read(text);
  if (!choice)
    return;
  auto again = read(write(*choice));
  if (!again || *again != *choice)
    fuzz_check::fail("stores", "saved shortcut choice does not read back", stores_fuzz_input, write(*choice));
}

// A store file's text as the store facility reads it: a JSON object, or nothing.
std::optional<boost::json::object> stores_file_entries(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object())
    return std::nullopt;
  return std::move(v.as_object());
}

// What the session writes back of what it read: the user name as a string, the notice by its wire name.
void stores_settings(std::string_view text) {
  auto entries = stores_file_entries(text);
  if (!entries)
    return;
  const auto read = lyceo::settings::read_last_session(*entries);
  boost::json::object written;
  if (read.username)
    written[lyceo::session::settings_username_key] = *read.username;
  if (read.notice) {
    const std::string quoted = wire::to_json(*read.notice);
    written[lyceo::session::settings_notice_key] = quoted.substr(1, quoted.size() - 2);
  }
  const auto again = lyceo::settings::read_last_session(written);
  if (again.username != read.username || again.notice != read.notice)
    fuzz_check::fail("stores", "saved settings do not read back", stores_fuzz_input,
                     boost::json::serialize(written));
}

// The folder whose data-protection key opens the seeds' protected values.
const std::filesystem::path& stores_protection_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "stores-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    const std::filesystem::path root(pattern);
    const std::filesystem::path key = desktop_account::data_protection::key_path(root);
    std::filesystem::create_directories(key.parent_path());
    ::chmod(key.parent_path().c_str(), 0700);
    std::ofstream(key, std::ios::binary) << "lyceo-fuzz-key-0123456789abcdef!";
    ::chmod(key.c_str(), 0600);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(stores_protection_dir(), ec);
    });
    return root;
  }();
  return dir;
}

// The values the account state takes from the account store; a device id or gateway token it accepts
// is sealed again the way the state saves it and must open to the same text.
void stores_account(std::string_view text) {
  auto entries = stores_file_entries(text);
  if (!entries)
    return;
  auto value_of = [&](std::string_view key) -> std::optional<boost::json::value> {
    if (auto it = entries->find(key); it != entries->end())
      return it->value();
    return std::nullopt;
  };
  const auto& dir = stores_protection_dir();
  auto reopen = [&](std::string_view purpose, const base::Secret& plain) {
    auto sealed = desktop_account::data_protection::protect(dir, purpose, plain.expose());
    if (!sealed)
      fuzz_check::fail("stores", "an accepted account value cannot be sealed again", stores_fuzz_input,
                       sealed.error());
    auto opened = desktop_account::data_protection::unprotect(dir, purpose, *sealed);
    if (!opened || opened->expose() != plain.expose())
      fuzz_check::fail("stores", "an account value does not open to what was sealed", stores_fuzz_input);
  };
  if (auto stored = desktop_account::read_store_value(value_of(desktop_account::device_id_key),
                                                      desktop_account::device_id_key);
      stored) {
    auto id = desktop_account::open_stored_device_id(
        std::move(*stored), [&] { return std::expected<std::filesystem::path, std::string>(dir); });
    if (id && *id)
      reopen(desktop_account::device_id_key, **id);
  }
  if (auto stored = desktop_account::read_store_value(value_of(desktop_account::gateway_token_key),
                                                      desktop_account::gateway_token_key);
      stored && *stored) {
    if (auto token = desktop_account::open_stored_gateway_token(**stored, dir))
      reopen(desktop_account::gateway_token_key, *token);
  }
}

// The remembered session's secret text; what it accepts is stored the same way again.
void stores_remembered(std::string_view text) {
  auto loaded = lyceo::keychain::read_stored(text);
  if (!loaded)
    return;
  std::string again;
  lyceo::keychain::append_stored(again, loaded->username, loaded->token);
  auto back = lyceo::keychain::read_stored(again);
  if (!back || back->username != loaded->username || back->token.expose() != loaded->token.expose())
    fuzz_check::fail("stores", "a remembered session does not read back", stores_fuzz_input, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  stores_fuzz_input = std::string_view(reinterpret_cast<const char*>(data), size);
  const std::string_view text = stores_fuzz_input.substr(1);
  switch (data[0] % 7) {
    case 0:
      stores_round_trip<computer::policy::ComputerPreferences>(text);
      break;
    case 1:
      stores_round_trip<computer::control::ComputerControlStatus>(text);
      break;
    case 2:
      shortcut_choice(&voice_shortcut::read_saved, &voice_shortcut::saved_text, text);
      break;
    case 3:
      shortcut_choice(&appshots_shortcut::read_saved, &appshots_shortcut::saved_text, text);
      break;
    case 4:
      stores_settings(text);
      break;
    case 5:
      stores_account(text);
      break;
    default:
      stores_remembered(text);
      break;
  }
  return 0;
}
