// The store of a student's own providers over real files in a temporary student root.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/random.hpp"
#include "gateway/provider_store.hpp"
#include "wire/json.hpp"

namespace {

namespace account = lyceo_gateway::account;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace lyceo_gateway::providers;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

json::value parsed(const fs::path& p) {
  auto v = wire::parse(slurp(p));
  EXPECT_TRUE(v) << p;
  return v ? *v : json::value();
}

ProviderInput api_input(std::string name = "Mine", std::string url = "https://x.example/v1") {
  return ProviderInput{.name = std::move(name), .base_url = std::move(url), .models = {"m1", "m2"}};
}

ProviderInput plan_input(PlanVendor vendor, ProviderProtocol protocol = ProviderProtocol::openai) {
  return ProviderInput{
      .name = "Plan", .models = {"glm-4.6"}, .kind = ProviderKind::plan(vendor), .protocol = protocol};
}

const std::optional<base::Secret> kNoKey;

// The error kind of a result; 255 (no kind of the table) for a success.
template <class T>
std::uint8_t error_of(const std::expected<T, std::uint8_t>& result) {
  return result ? 255 : result.error();
}
std::optional<base::Secret> key(std::string_view text) {
  return base::Secret(text);
}

class ProviderStore : public testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("provider-store-" + base::random_hex(6));
    fs::create_directories(base_);
    paths_ = StorePaths::for_student(base_ / "student", "vuvuver");
  }
  void TearDown() override {
    detail::set_auth_write_probe(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::vector<std::string> listed_ids() {
    auto loaded = load(paths_);
    EXPECT_TRUE(loaded);
    std::vector<std::string> ids;
    if (loaded) {
      for (const auto& [p, signed_in] : *loaded)
        ids.push_back(p.id);
    }
    return ids;
  }
  bool signed_in(std::string_view id) {
    auto loaded = load(paths_);
    EXPECT_TRUE(loaded);
    for (const auto& [p, flag] : loaded.value_or(std::vector<std::pair<Provider, bool>>{})) {
      if (p.id == id)
        return flag;
    }
    ADD_FAILURE() << "no provider " << id;
    return false;
  }
  // Every file name under the student root (temporaries included).
  std::set<std::string> files() {
    std::set<std::string> out;
    if (!fs::exists(paths_.root))
      return out;
    for (const auto& e : fs::recursive_directory_iterator(paths_.root))
      out.insert(fs::relative(e.path(), paths_.root).string());
    return out;
  }

  fs::path base_;
  StorePaths paths_;
};

TEST_F(ProviderStore, PathsOfAStudent) {
  const auto p = StorePaths::for_student("/r", "vuvuver");
  EXPECT_EQ(p.providers, fs::path("/r/config/lyceo/providers.json"));
  EXPECT_EQ(p.config, fs::path("/r/config/lyceo/zuduvodazad.json"));
  EXPECT_EQ(p.auth, fs::path("/r/data/vuvuver/auth.json"));
}

TEST_F(ProviderStore, NoFilesLoadsEmptyAndPrepareCreatesThemOwnerOnly) {
  auto loaded = load(paths_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(paths_.root));  // reading creates nothing

  const mode_t old_umask = ::umask(0);
  auto prepared = prepare(paths_);
  ::umask(old_umask);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(slurp(paths_.providers), "{\n  \"providers\": []\n}");
  EXPECT_EQ(slurp(paths_.config),
            "{\n  \"$schema\": \"" + std::string(config_schema_url()) + "\",\n  \"provider\": {}\n}");
  EXPECT_TRUE(config_schema_url().starts_with("https://"));
  EXPECT_TRUE(config_schema_url().ends_with("/config.json"));
  EXPECT_EQ(mode_of(paths_.root), 0700u);
  EXPECT_EQ(mode_of(paths_.root / "config"), 0700u);
  EXPECT_EQ(mode_of(paths_.root / "config" / "lyceo"), 0700u);
  EXPECT_EQ(mode_of(paths_.providers), 0600u);
  EXPECT_EQ(mode_of(paths_.config), 0600u);
  EXPECT_EQ(files(), (std::set<std::string>{"config", "config/lyceo", "config/lyceo/providers.json",
                                            "config/lyceo/zuduvodazad.json"}));
}

TEST_F(ProviderStore, ARootLeftOpenByOthersIsMadeOwnerOnly) {
  fs::create_directories(paths_.root);
  ::chmod(paths_.root.c_str(), 0755);
  ASSERT_TRUE(prepare(paths_));
  EXPECT_EQ(mode_of(paths_.root), 0700u);
}

TEST_F(ProviderStore, SaveWritesTheThreeFilesInTheirLayout) {
  auto saved = save(paths_, api_input(), key("  sk-secret  "));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "custom-1");
  EXPECT_EQ(saved->base_url, "https://x.example/v1");

  EXPECT_EQ(slurp(paths_.auth),
            "{\n"
            "  \"custom-1\": {\n"
            "    \"key\": \"sk-secret\",\n"
            "    \"type\": \"api\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(paths_.auth), 0600u);
  EXPECT_EQ(mode_of(paths_.auth.parent_path()), 0700u);
  EXPECT_EQ(slurp(paths_.providers),
            "{\n"
            "  \"providers\": [\n"
            "    {\n"
            "      \"id\": \"custom-1\",\n"
            "      \"name\": \"Mine\",\n"
            "      \"protocol\": \"openai\",\n"
            "      \"baseUrl\": \"https://x.example/v1\",\n"
            "      \"models\": [\n"
            "        \"m1\",\n"
            "        \"m2\"\n"
            "      ],\n"
            "      \"kind\": \"api\"\n"
            "    }\n"
            "  ]\n"
            "}");
  const std::string config = slurp(paths_.config);
  EXPECT_EQ(config.find("sk-secret"), std::string::npos);  // keys stay in auth.json
  auto doc = parsed(paths_.config);
  EXPECT_EQ(wire::write_pretty_sorted(doc), config);  // sorted keys, indented
  const auto [id, entry] = provider_entry(*saved);
  EXPECT_EQ(doc.at("provider").at("custom-1"), json::value(entry));
  EXPECT_EQ(files().count("data/vuvuver/.auth.json.tmp") + files().count("config/lyceo/.providers.json.tmp"),
            0u);
  EXPECT_TRUE(signed_in("custom-1"));
}

TEST_F(ProviderStore, IdsAreTheSmallestFreeCustomNumberUpToEight) {
  for (int i = 1; i <= 8; ++i) {
    auto saved = save(paths_, api_input("P" + std::to_string(i)), key("k"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, "custom-" + std::to_string(i));
  }
  const std::string providers_before = slurp(paths_.providers);
  const std::string auth_before = slurp(paths_.auth);
  auto ninth = save(paths_, api_input("P9"), key("k"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), kProviderLimit);
  EXPECT_EQ(slurp(paths_.providers), providers_before);
  EXPECT_EQ(slurp(paths_.auth), auth_before);

  ASSERT_TRUE(remove(paths_, "custom-3"));
  auto again = save(paths_, api_input("Again"), key("k"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "custom-3");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"custom-1", "custom-2", "custom-3", "custom-4",
                                                    "custom-5", "custom-6", "custom-7", "custom-8"}));
}

TEST_F(ProviderStore, IdsOfAnotherFormAreKeptAndMoveToTheFront) {
  put(paths_.providers,
      R"({"providers":[)"
      R"({"id":"custom-2","name":"B","protocol":"openai","baseUrl":"https://b","models":["m"]},)"
      R"({"id":"by-hand","name":"H","protocol":"openai","baseUrl":"https://h","models":["m"]},)"
      R"({"id":"custom-10","name":"T","protocol":"openai","baseUrl":"https://t","models":["m"]}]})");
  auto saved = save(paths_, api_input(), key("k"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "custom-1");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"by-hand", "custom-10", "custom-1", "custom-2"}));
}

TEST_F(ProviderStore, NewProvidersNeedAKeyUnlessThePlanSignsIn) {
  struct Case {
    const char* label;
    ProviderInput input;
    std::expected<std::string, std::uint8_t> expected;  // the saved id
  };
  const std::vector<Case> cases = {
      {"api without key", api_input(), std::unexpected(account::kInvalidInput)},
      {"key plan without key", plan_input(PlanVendor::bigmodel_coding),
       std::unexpected(account::kInvalidInput)},
      {"sign-in plan without key", plan_input(PlanVendor::openai_chatgpt), "custom-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto saved = save(paths_, c.input, kNoKey);
    if (c.expected) {
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->id, *c.expected);
    } else {
      EXPECT_EQ(error_of(saved), c.expected.error());
    }
  }
  EXPECT_FALSE(fs::exists(paths_.auth));  // nothing was written for a key
  EXPECT_FALSE(signed_in("custom-1"));
}

TEST_F(ProviderStore, RefusedInputWritesNothing) {
  struct Case {
    const char* label;
    ProviderInput input;
    std::optional<base::Secret> key;
    std::uint8_t error;
  };
  auto bad_models = api_input();
  bad_models.models = {"a b"};
  auto unknown_id = api_input();
  unknown_id.id = "custom-5";
  auto typed_plan_url = plan_input(PlanVendor::zai_coding);
  typed_plan_url.base_url = "https://evil.example";
  const std::vector<Case> cases = {
      {"name", api_input("   "), key("k"), account::kInvalidInput},
      {"base url", api_input("Mine", "http://example.com"), key("k"), account::kInvalidInput},
      {"models", bad_models, key("k"), account::kInvalidInput},
      {"key", api_input(), key("sk with space"), account::kInvalidInput},
      {"edit of an unknown id", unknown_id, key("k"), account::kInvalidInput},
      {"plan protocol", plan_input(PlanVendor::openai_chatgpt, ProviderProtocol::anthropic), kNoKey,
       kPlanEndpoint},
      {"typed plan url", typed_plan_url, key("k"), kPlanEndpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto saved = save(paths_, c.input, c.key);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.error);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(ProviderStore, PlanIsStoredWithItsOwnEndpoint) {
  auto saved = save(paths_, plan_input(PlanVendor::bigmodel_coding, ProviderProtocol::anthropic), key("k"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->base_url, "https://open.bigmodel.cn/api/anthropic");
  auto doc = parsed(paths_.config);
  EXPECT_EQ(wire::write(doc.at("provider").at("custom-1").at("plan")),
            R"({"batchAllowed":false,"vendor":"bigmodel-coding"})");
}

TEST_F(ProviderStore, EditingKeepsOrReplacesTheCredential) {
  put(paths_.auth, R"({"custom-1":{"type":"oauth","refresh":"r1","access":"a1","expires":1}})");
  ASSERT_TRUE(save(paths_, plan_input(PlanVendor::openai_chatgpt), kNoKey));
  EXPECT_TRUE(signed_in("custom-1"));

  // An edit without a key leaves auth.json as it was.
  const std::string before = slurp(paths_.auth);
  auto renamed = plan_input(PlanVendor::openai_chatgpt);
  renamed.id = "custom-1";
  renamed.name = "Renamed";
  ASSERT_TRUE(save(paths_, renamed, kNoKey));
  EXPECT_EQ(slurp(paths_.auth), before);
  EXPECT_TRUE(signed_in("custom-1"));

  // An edit with a key replaces the sign-in by an API key; the kind may change.
  auto to_api = api_input();
  to_api.id = "custom-1";
  ASSERT_TRUE(save(paths_, to_api, key("sk-new")));
  EXPECT_EQ(wire::write(parsed(paths_.auth)), R"({"custom-1":{"key":"sk-new","type":"api"}})");
  auto loaded = load(paths_);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(loaded->front().first.kind.is_api());
}

TEST_F(ProviderStore, AStoredKeyIsNotReusedForAnotherAddressOrProtocol) {
  ASSERT_TRUE(save(paths_, api_input(), key("sk-old")));
  auto same = api_input("Renamed", "https://x.example/v1/");
  same.id = "custom-1";
  ASSERT_TRUE(save(paths_, same, kNoKey));

  auto moved = api_input("Mine", "https://elsewhere.example/v1");
  moved.id = "custom-1";
  auto refused = save(paths_, moved, kNoKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), account::kInvalidInput);
  auto other_protocol = same;
  other_protocol.protocol = ProviderProtocol::anthropic;
  EXPECT_FALSE(save(paths_, other_protocol, kNoKey));
  ASSERT_TRUE(save(paths_, moved, key("sk-new")));

  using Reuse = std::pair<ProviderProtocol, std::string>;
  const std::vector<std::pair<Reuse, std::optional<std::string>>> cases = {
      {{ProviderProtocol::openai, "https://elsewhere.example/v1"}, "sk-new"},
      {{ProviderProtocol::openai, "https://x.example/v1"}, std::nullopt},
      {{ProviderProtocol::anthropic, "https://elsewhere.example/v1"}, std::nullopt},
  };
  for (const auto& [reuse, expected] : cases) {
    SCOPED_TRACE(reuse.second);
    auto got = reusable_credential(paths_, "custom-1", reuse.first, reuse.second);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), expected.has_value());
    if (expected) {
      EXPECT_EQ((*got)->expose(), *expected);
    }
  }
  auto unknown =
      reusable_credential(paths_, "custom-2", ProviderProtocol::openai, "https://elsewhere.example/v1");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
}

TEST_F(ProviderStore, WhatCountsAsSignedIn) {
  put(paths_.providers,
      R"({"providers":[)"
      R"({"id":"a","name":"A","protocol":"openai","baseUrl":"https://a","models":["m"]},)"
      R"({"id":"b","name":"B","protocol":"openai","baseUrl":"https://b","models":["m"]},)"
      R"({"id":"c","name":"C","protocol":"openai","baseUrl":"https://c","models":["m"]},)"
      R"({"id":"d","name":"D","protocol":"openai","baseUrl":"https://d","models":["m"]},)"
      R"({"id":"e","name":"E","protocol":"openai","baseUrl":"https://e","models":["m"]},)"
      R"({"id":"f","name":"F","protocol":"openai","baseUrl":"https://f","models":["m"]},)"
      R"({"id":"g","name":"G","protocol":"openai","baseUrl":"https://g","models":["m"]}]})");
  put(paths_.auth, R"({"a":{"type":"api","key":"x"},"b":{"type":"api","key":""},)"
                   R"("c":{"type":"oauth","refresh":""},"d":{"type":"oauth","refresh":"r"},)"
                   R"("e":{"type":"api","refresh":"r"},"f":{"key":"x"},"G":{"type":"api","key":"x"}})");
  auto loaded = load(paths_);
  ASSERT_TRUE(loaded);
  std::vector<bool> flags;
  for (const auto& [p, flag] : *loaded)
    flags.push_back(flag);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, true, false, false, false}));

  // A stored key is the "key" text of any entry type.
  auto f = stored_credential(paths_, "f");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->expose(), "x");
  auto d = stored_credential(paths_, "d");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->has_value());
}

TEST_F(ProviderStore, RemovingDeletesTheCredentialAndKeepsOtherEntries) {
  ASSERT_TRUE(save(paths_, api_input("One"), key("k1")));
  ASSERT_TRUE(save(paths_, api_input("Two"), key("k2")));
  auto auth = parsed(paths_.auth).as_object();
  auth["openai"] = json::object{{"type", "oauth"}, {"refresh", "r"}, {"extra", json::array{1, 2}}};
  put(paths_.auth, wire::write(auth));

  ASSERT_TRUE(remove(paths_, "custom-1"));
  EXPECT_EQ(
      wire::write(parsed(paths_.auth)),
      R"({"custom-2":{"key":"k2","type":"api"},"openai":{"extra":[1,2],"refresh":"r","type":"oauth"}})");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"custom-2"});
  EXPECT_FALSE(parsed(paths_.config).at("provider").as_object().contains("custom-1"));

  const std::string providers_before = slurp(paths_.providers);
  const std::string auth_before = slurp(paths_.auth);
  auto unknown = remove(paths_, "custom-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), account::kInvalidInput);
  EXPECT_EQ(slurp(paths_.providers), providers_before);
  EXPECT_EQ(slurp(paths_.auth), auth_before);
}

TEST_F(ProviderStore, UnreadableProviderListIsNeverReplaced) {
  for (const std::string bad : {"{not json", R"({"providers":[{"id":"a"}]})", R"({"providers":{}})"}) {
    SCOPED_TRACE(bad);
    put(paths_.providers, bad);
    put(paths_.config, "previous config");
    struct Op {
      const char* label;
      std::function<std::uint8_t()> run;
    };
    const std::vector<Op> ops = {
        {"prepare", [&] { return error_of(prepare(paths_)); }},
        {"load", [&] { return error_of(load(paths_)); }},
        {"save", [&] { return error_of(save(paths_, api_input(), key("k"))); }},
        {"remove", [&] { return error_of(remove(paths_, "a")); }},
    };
    for (const auto& op : ops) {
      SCOPED_TRACE(op.label);
      EXPECT_EQ(op.run(), account::kInternal);
    }
    EXPECT_EQ(slurp(paths_.providers), bad);
    EXPECT_EQ(slurp(paths_.config), "previous config");
    EXPECT_FALSE(fs::exists(paths_.auth));
  }
}

TEST_F(ProviderStore, UnreadableCredentialFile) {
  ASSERT_TRUE(save(paths_, plan_input(PlanVendor::openai_chatgpt), kNoKey));
  for (const std::string bad : {"{broken", "[]", "\"text\""}) {
    SCOPED_TRACE(bad);
    put(paths_.auth, bad);
    auto loaded = load(paths_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), account::kInternal);
    EXPECT_EQ(error_of(stored_credential(paths_, "custom-1")), account::kInternal);

    // A save without a key does not read auth.json.
    auto edit = plan_input(PlanVendor::openai_chatgpt);
    edit.id = "custom-1";
    EXPECT_TRUE(save(paths_, edit, kNoKey));
    // A save with a key cannot merge into it and changes nothing.
    const std::string providers_before = slurp(paths_.providers);
    EXPECT_EQ(error_of(save(paths_, api_input(), key("k"))), account::kInternal);
    EXPECT_EQ(slurp(paths_.providers), providers_before);

    // Removal deletes the credential first: while that fails the provider stays listed, so its key
    // is never left behind for a provider that is gone.
    EXPECT_EQ(error_of(remove(paths_, "custom-1")), account::kInternal);
    EXPECT_EQ(slurp(paths_.providers), providers_before);
    EXPECT_EQ(slurp(paths_.auth), bad);
  }
}

TEST_F(ProviderStore, AFailedRenameLeavesTheTargetAndNoKeyBehind) {
  ASSERT_TRUE(save(paths_, api_input("One"), key("k1")));
  const std::string auth_before = slurp(paths_.auth);

  // A folder where the configuration file goes makes its rename fail.
  fs::remove(paths_.config);
  fs::create_directories(paths_.config / "inside");
  auto saved = save(paths_, api_input("Two"), key("k2"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), account::kInternal);
  EXPECT_TRUE(fs::is_directory(paths_.config / "inside"));
  EXPECT_FALSE(fs::exists(paths_.config.parent_path() / ".zuduvodazad.json.tmp"));
  // The key written for the provider that could not be stored is taken back out.
  EXPECT_EQ(slurp(paths_.auth), auth_before);
  EXPECT_EQ(error_of(prepare(paths_)), account::kInternal);

  // A folder at the provider list: nothing can be read, nothing is written.
  fs::remove_all(paths_.config);
  fs::remove(paths_.providers);
  fs::create_directories(paths_.providers);
  EXPECT_EQ(error_of(save(paths_, api_input("Three"), key("k3"))), account::kInternal);
  EXPECT_EQ(slurp(paths_.auth), auth_before);
  EXPECT_FALSE(fs::exists(paths_.config));
}

TEST_F(ProviderStore, SymbolicLinksAreRefused) {
  const fs::path outside = base_ / "outside.json";
  put(outside, R"({"stolen":{"type":"api","key":"theirs"}})");

  // auth.json as a link: neither read through nor written through.
  fs::create_directories(paths_.auth.parent_path());
  fs::create_symlink(outside, paths_.auth);
  EXPECT_EQ(error_of(load(paths_)), account::kInternal);
  EXPECT_EQ(error_of(save(paths_, api_input(), key("k"))), account::kInternal);
  EXPECT_EQ(slurp(outside), R"({"stolen":{"type":"api","key":"theirs"}})");
  fs::remove(paths_.auth);

  // A link where the temporary goes is removed, not followed.
  fs::create_symlink(outside, paths_.auth.parent_path() / ".auth.json.tmp");
  ASSERT_TRUE(save(paths_, api_input(), key("k")));
  EXPECT_EQ(slurp(outside), R"({"stolen":{"type":"api","key":"theirs"}})");
  EXPECT_FALSE(fs::is_symlink(paths_.auth));
  EXPECT_EQ(mode_of(paths_.auth), 0600u);

  // A folder of the store that is a link.
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(paths_.root / "config");
  fs::create_directory_symlink(elsewhere, paths_.root / "config");
  EXPECT_EQ(error_of(prepare(paths_)), account::kInternal);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Plays the local service: writes a plan sign-in into auth.json after the store has read the file and
// before it replaces it, once.
int g_probe_calls = 0;
void service_writes_auth(const fs::path& auth) {
  if (g_probe_calls++ != 0)
    return;
  auto v = wire::parse(slurp(auth));
  json::object o = v ? v->as_object() : json::object();
  o["openai"] = json::object{{"type", "oauth"}, {"refresh", "r-service"}};
  put(auth, wire::write(o));
}

TEST_F(ProviderStore, AConcurrentWriterOfTheCredentialFileKeepsItsEntries) {
  put(paths_.auth, R"({"anthropic":{"type":"api","key":"service-key"}})");
  g_probe_calls = 0;
  detail::set_auth_write_probe(&service_writes_auth);
  ASSERT_TRUE(save(paths_, api_input(), key("k1")));
  EXPECT_GE(g_probe_calls, 2);  // the first replacement was abandoned and made again
  EXPECT_EQ(wire::write(parsed(paths_.auth)), R"({"anthropic":{"key":"service-key","type":"api"},)"
                                              R"("custom-1":{"key":"k1","type":"api"},)"
                                              R"("openai":{"refresh":"r-service","type":"oauth"}})");

  // The same for a removal.
  put(paths_.auth, R"({"custom-1":{"type":"api","key":"k1"}})");
  g_probe_calls = 0;
  ASSERT_TRUE(remove(paths_, "custom-1"));
  EXPECT_EQ(wire::write(parsed(paths_.auth)), R"({"openai":{"refresh":"r-service","type":"oauth"}})");
}

TEST_F(ProviderStore, ConcurrentSavesGetDistinctIds) {
  std::vector<std::thread> threads;
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto saved = save(paths_, api_input("P" + std::to_string(i)), key("k" + std::to_string(i)));
      if (saved)
        ids[i] = saved->id;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"custom-1", "custom-2", "custom-3", "custom-4", "custom-5", "custom-6",
                                   "custom-7", "custom-8"}));
  EXPECT_EQ(listed_ids().size(), 8u);
  EXPECT_EQ(parsed(paths_.auth).as_object().size(), 8u);
}

TEST_F(ProviderStore, NeedsSignIn) {
  EXPECT_TRUE(needs_sign_in(Provider{.kind = ProviderKind::plan(PlanVendor::openai_chatgpt)}));
  EXPECT_FALSE(needs_sign_in(Provider{.kind = ProviderKind::plan(PlanVendor::kimi_code)}));
  EXPECT_FALSE(needs_sign_in(Provider{.kind = ProviderKind::api()}));
}

}  // namespace
