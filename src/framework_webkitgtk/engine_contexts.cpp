// The engine's contexts: one per user-data folder, each with our schemes registered, and the
// owner-only folders the engine keeps a profile in.

#include "framework_webkitgtk/engine.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/files.hpp"
#include "framework_webkitgtk/page_bridge.hpp"
#include "framework_webkitgtk/page_extension.hpp"

namespace framework_webkitgtk {

std::expected<EngineFolders, std::string> engine_profile_folders(const framework::PathResolver& paths,
                                                                 const std::filesystem::path& requested) {
  namespace fs = std::filesystem;
  auto config = paths.app_config_dir();
  auto cache = paths.app_cache_dir();
  if (!config || !cache)
    return std::unexpected(config ? cache.error() : config.error());
  // Below which of our folders the profile goes, and under what relative path.
  fs::path root = *config;
  fs::path relative;
  const fs::path wanted = requested.lexically_normal();
  for (auto own : {paths.app_config_dir(), paths.app_data_dir(), paths.app_local_data_dir()}) {
    if (!own)
      continue;
    const fs::path inside = wanted.lexically_relative(own->lexically_normal());
    if (!inside.empty() && inside != "." && *inside.begin() != "..") {
      root = *own;
      relative = inside;
      break;
    }
  }
  if (relative.empty()) {
    std::string name = wanted.filename().string();
    if (name.empty() || name == "." || name == "..")
      name = "profile";
    relative = name;
  }
  if (auto made = base::create_private_dirs_below(root, relative); !made)
    return std::unexpected(made.error().message);
  if (auto made = base::create_private_dirs_below(*cache, relative); !made)
    return std::unexpected(made.error().message);
  return EngineFolders{root / relative, *cache / relative};
}

namespace {

// The folder of the page processes' extension: beside the file that holds this code (the engine's
// module beside the executable, or a program the engine's code is linked into).
std::string page_extension_folder() {
  namespace fs = std::filesystem;
  Dl_info info{};
  fs::path holder;
  if (::dladdr(reinterpret_cast<const void*>(&page_extension_folder), &info) != 0 && info.dli_fname &&
      fs::path(info.dli_fname).is_absolute())
    holder = info.dli_fname;
  else {
    std::error_code ec;
    holder = fs::read_symlink("/proc/self/exe", ec);
  }
  return (holder.parent_path() / kPageExtensionFolder).string();
}

void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  static const std::string folder = page_extension_folder();
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

}  // namespace

// A private webview keeps nothing: it gets an engine context of its own that writes no data.
WebKitWebContext* Engine::context_for(std::optional<std::filesystem::path> folder, bool incognito) {
  if (incognito)
    folder.reset();
  const std::string key = incognito ? std::string("\n(private)") : folder ? folder->string() : std::string();
  if (auto it = contexts_.find(key); it != contexts_.end())
    return it->second;
  WebKitWebsiteDataManager* data = nullptr;
  std::optional<EngineFolders> folders;
  if (folder) {
    auto core = host();
    auto found =
        core ? engine_profile_folders(core->path_resolver(), *folder)
             : std::expected<EngineFolders, std::string>(std::unexpected("the application has ended"));
    if (found)
      folders = std::move(*found);
    else
      log(fmt::format("the engine keeps nothing for {}: its folder cannot be made private: {}",
                      folder->string(), found.error()));
  }
  if (folders) {
    const std::string base = folders->data.string();
    const std::string cache = folders->cache.string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The engine's network process writes what pages keep (storage, databases, caches, the HSTS
  // list): it starts here, with the GTK thread's owner-only umask (thread_umask.hpp), as it does
  // again whenever the engine starts it anew. Where the thread has no umask of its own, this first
  // start at least is owner-only.
  mark_engine_files_close_on_exec();
  {
    const mode_t before = ::umask(077);
    webkit_web_context_prefetch_dns(context, "localhost");
    ::umask(before);
  }
  g_object_unref(data);
  // The page processes load our extension, which runs the program's scripts without a gesture.
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(&on_initialize_extensions), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  std::set<std::string> names{std::string(kEngineAppScheme)};
  if (auto core = host())
    names.merge(core->scheme_names());
  for (const auto& name : names) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), &Engine::on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  // Only pages of our own scheme may show our pages: no other page can frame or open them.
  webkit_security_manager_register_uri_scheme_as_display_isolated(security,
                                                                  std::string(kEngineAppScheme).c_str());
  contexts_.emplace(key, context);
  return context;
}

}  // namespace framework_webkitgtk
