#include "lyceo/session_settings.hpp"

#include <filesystem>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "logging/logging.hpp"
#include "plugins/store.hpp"
#include "wire/wire.hpp"

namespace lyceo::settings {

namespace {

constexpr std::string_view kTarget = "verizorodar_uva::lyceo::settings";

std::shared_ptr<plugins::store::Store> open_store(const framework::AppHandle& app) {
  auto store = plugins::store::get_store(app, session::settings_store, plugins::store::Protection::none);
  return store ? *store : nullptr;
}

// The store facility refuses to open a file that is not a JSON object and leaves it as it is. For
// these two values a damaged file would mean no notice is ever kept again, so a saver moves it aside
// (beside it, as "<name>.damaged") and starts from an empty store.
std::shared_ptr<plugins::store::Store> open_store_for_saving(const framework::AppHandle& app) {
  if (auto store = open_store(app))
    return store;
  const auto stores = app.try_state<plugins::store::Stores>();
  if (stores == nullptr)
    return nullptr;
  const std::filesystem::path file = stores->root() / session::settings_store;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec))
    return nullptr;
  std::filesystem::rename(file, std::filesystem::path(file) += ".damaged", ec);
  return ec ? nullptr : open_store(app);
}

void save(const framework::AppHandle& app, std::string_view key, std::optional<std::string> value) {
  auto store = open_store_for_saving(app);
  if (!store) {
    LOG_WARN(kTarget, "Lyceo settings are unavailable");
    return;
  }
  if (value)
    store->set(std::string(key), framework::Json(*value));
  else
    store->erase(key);
  if (!store->save())
    LOG_WARN(kTarget, "Lyceo settings could not be saved");
}

}  // namespace

LastSession load(const framework::AppHandle& app) {
  auto store = open_store(app);
  if (!store)
    return {};
  boost::json::object entries;
  for (std::string_view key : {session::settings_username_key, session::settings_notice_key})
    if (auto value = store->get(key))
      entries[key] = std::move(*value);
  return read_last_session(entries);
}

void save_notice(const framework::AppHandle& app, std::optional<LyceoNotice> notice) {
  std::optional<std::string> name;
  if (notice) {
    // The wire name is the JSON string the codec writes, without its quotation marks.
    const std::string quoted = wire::to_json(*notice);
    name = quoted.substr(1, quoted.size() - 2);
  }
  save(app, session::settings_notice_key, std::move(name));
}

void save_username(const framework::AppHandle& app, std::optional<std::string> username) {
  save(app, session::settings_username_key, std::move(username));
}

}  // namespace lyceo::settings
