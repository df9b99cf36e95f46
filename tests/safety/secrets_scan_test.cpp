// No secret in the clear anywhere the program leaves text: a full sign-in (a wrong password first,
// then the right one, remembered), the start-up of the local service, its recovery after a kill, a
// diagnostics archive and a quit run through the real program; then every file under the test's
// folders (logs, stores, the diagnostics archive's entries, the program's error stream) and every
// error text the pages received is searched for the secrets the stand-ins know: the passwords, the
// session tokens, the gateway keys (their "lk_" form), the local service's credentials and the
// tokens handed to it. Files that hold secrets are owner-only, the credential store's folder too.

#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app/program_rig.hpp"

namespace {

using namespace apptest;

constexpr std::string_view kWrongPassword = "wrong-Pa55-qz81x";
constexpr std::string_view kPassword = "correct horse";

std::string whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of a ZIP archive, unpacked, one after another.
std::string unpacked_archive(const fs::path& archive) {
  int error = 0;
  zip_t* zip = ::zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip)
    return {};
  std::string out;
  const zip_int64_t n = ::zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* f = ::zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (!f)
      continue;
    out += std::string("\n--- ") + ::zip_get_name(zip, static_cast<zip_uint64_t>(i), 0) + "\n";
    char buffer[4096];
    zip_int64_t got = 0;
    while ((got = ::zip_fread(f, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(got));
    ::zip_fclose(f);
  }
  ::zip_close(zip);
  return out;
}

// The secrets the stand-ins saw: the session tokens the program sent to the account service, and the
// local service's credentials and the tokens handed to it.
std::set<std::string> secrets_the_standins_saw(const SignInRig& rig) {
  std::set<std::string> secrets{std::string(kPassword), std::string(kWrongPassword)};
  for (const auto& request : rig.account.requests())
    if (auto auth = request.header("authorization"); auth && auth->starts_with("Bearer "))
      secrets.insert(auth->substr(7));
  for (const auto& line : record_lines(rig.record)) {
    if (line.at("kind") == "start") {
      for (std::string_view name :
           {"ZUDUVODAZAD_SERVER_PASSWORD", "BREVARO_NATIVE_TASK_SECRET", "BREVARO_NATIVE_GATEWAY_SECRET"})
        if (std::string value = env_value(line, name); !value.empty())
          secrets.insert(value);
    }
    if (line.at("kind") == "request" && line.at("path") == "/global/gateway-auth") {
      boost::system::error_code ec;
      auto body = json::parse(std::string_view(line.at("body").as_string()), ec);
      if (!ec && body.is_object())
        if (const auto* token = body.as_object().if_contains("token"); token && token->is_string())
          secrets.insert(std::string(token->as_string()));
    }
  }
  // Short values would match by chance.
  std::erase_if(secrets, [](const std::string& s) { return s.size() < 8; });
  return secrets;
}

// The service's recovery phase, polled until `phase` (or 30 s).
bool recovery_reaches(framework::DriverClient& driver, std::string_view phase) {
  // Time-based and generous: it bounds only a recovery that never comes on a busy machine.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       std::chrono::steady_clock::now() < until;) {
    auto status = invoke(driver, "main", "service_recovery_status");
    if (status.contains("ok") && status.at("ok").at("phase") == json::value(phase))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SecretsScan, NoSecretInAnyLogArchiveErrorTextOrLooseFile) {
  SignInRig rig;
  rig.vars["LYCEO_DEV_SERVICE_RECOVERY_SPEED"] = "20";
  rig.vars["LYCEO_STANDIN_SCENARIO"] = (rig.dir.path / "scenario.json").string();
  std::ofstream(rig.dir.path / "scenario.json") << "{}";
  Program program(rig.vars, rig.dir.path / "stderr.txt");
  ASSERT_TRUE(program.started());
  auto connected = rig.at_the_gate();
  ASSERT_TRUE(connected) << connected.error();
  auto& driver = *connected;
  std::vector<std::string> error_texts;
  auto keep_error = [&](const json::object& answer) {
    if (answer.contains("err"))
      error_texts.push_back(json::serialize(answer.at("err")));
  };

  // A wrong password, then the right one, remembered.
  ASSERT_TRUE(answer_scripts(driver, {{"result", report_of("ready")}}).contains("ok"));
  const json::object refused = rig.sign_in(driver, "lyceo-sign-in", "alice_01", kWrongPassword);
  ASSERT_TRUE(refused.contains("err"));
  keep_error(refused);
  ASSERT_TRUE(rig.sign_in(driver, "lyceo-sign-in", "alice_01", kPassword, true).contains("ok"));
  ASSERT_TRUE(main_window_shows(driver)) << rig.errors();
  // Calls a page gets wrong carry their arguments into no error text.
  keep_error(invoke(driver, "main", "lyceo_change_password",
                    json::object{{"input", {{"currentPassword", kWrongPassword}, {"newPassword", 7}}}}));
  keep_error(invoke(driver, "lyceo-sign-in", "lyceo_sign_in",
                    json::object{{"input", {{"username", 1}, {"password", kWrongPassword}}}}));

  // The local service comes up with its credentials and the session's tokens.
  ASSERT_TRUE(ok_of(driver.request(json::object{{"op", "subscribe"}})).at("ok").as_bool());
  auto ready = driver.request(json::object{{"op", "invoke"},
                                           {"webview", "main"},
                                           {"cmd", "await_initialization"},
                                           {"args", {{"events", {{"__channel", 1}}}}}},
                              60s);
  ASSERT_TRUE(ready && ready->contains("ok"))
      << (ready ? json::serialize(*ready) : ready.error()) << rig.errors();

  // It dies and is replaced.
  std::vector<pid_t> pids;
  for (const auto& line : record_lines(rig.record))
    if (line.at("kind") == "start")
      pids.push_back(static_cast<pid_t>(line.at("pid").to_number<std::int64_t>()));
  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(::kill(pids.back(), SIGKILL), 0);
  EXPECT_TRUE(recovery_reaches(driver, "restored")) << rig.errors();

  // A diagnostics archive, as the user would send it to support.
  auto archive = driver.request(
      json::object{
          {"op", "invoke"}, {"webview", "main"}, {"cmd", "collect_diagnostics"}, {"args", json::object{}}},
      60s);
  ASSERT_TRUE(archive) << archive.error() << "\nexit: " << program.wait(5s).value_or(-1) << "\n"
                       << rig.errors();
  ASSERT_TRUE(archive->contains("ok")) << json::serialize(*archive);

  (void)driver.request(json::object{{"op", "quit"}});
  const auto ended = program.wait(40s);
  ASSERT_TRUE(ended.has_value()) << rig.errors();

  // Every file the program left under the test's folders, the archives unpacked.
  std::vector<std::pair<fs::path, std::string>> texts;
  std::vector<fs::path> archives;
  std::string unpacked;
  for (std::string_view folder : {"data", "config", "cache", "state", "home", "run"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rig.dir.path / folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file())
        continue;
      texts.emplace_back(it->path(), whole_file(it->path()));
      if (it->path().extension() == ".zip") {
        archives.push_back(it->path());
        unpacked += unpacked_archive(it->path());
      }
    }
  }
  ASSERT_FALSE(archives.empty()) << "the diagnostics archive was not found";
  EXPECT_NE(unpacked.find("zuduvodazad-desktop_"), std::string::npos) << "the archive holds the logs";
  texts.emplace_back("the diagnostics archives, unpacked", unpacked);
  for (const auto& name : {"stderr.txt"})
    texts.emplace_back(rig.dir.path / name, whole_file(rig.dir.path / name));
  for (const std::string& e : error_texts)
    texts.emplace_back("an error text a page received", e);

  const std::set<std::string> secrets = secrets_the_standins_saw(rig);
  EXPECT_GE(secrets.size(), 5u) << "passwords, a session token and the local service's credentials";
  const std::regex gateway_key("lk_[0-9a-f]{48}");
  std::size_t scanned = 0;
  for (const auto& [where, text] : texts) {
    scanned += text.size();
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the clear in " << where;
    EXPECT_FALSE(std::regex_search(text, gateway_key)) << "a gateway key in the clear in " << where;
  }
  EXPECT_GT(scanned, 1000u);

  // The files that hold secrets are the owner's alone, and so are their folders.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  std::size_t private_files = 0;
  for (const auto& [where, text] : texts) {
    const std::string path = where.string();
    const bool secret_bearing = path.find("/credentials/") != std::string::npos ||
                                where.filename() == "brevaro.account.dat" || where.filename() == "auth.json";
    if (!secret_bearing)
      continue;
    ++private_files;
    EXPECT_EQ(mode_of(where), 0600) << path;
    // The credential store's folder is the owner's alone too (the account store sits in the
    // application's data folder, which others may list).
    if (where.parent_path().filename() == "credentials")
      EXPECT_EQ(mode_of(where.parent_path()), 0700) << where.parent_path();
  }
  EXPECT_GE(private_files, 2u) << "the remembered session and the account store";
}

}  // namespace
