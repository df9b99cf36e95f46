// What the local service is given for a signed-in student: the student's folder, the proxy base, the
// configuration document (against golden files) and the 26 environment pairs around it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "gateway/engine.hpp"
#include "wire/json.hpp"

namespace {

namespace engine = lyceo_gateway::engine;
namespace json = boost::json;
namespace fs = std::filesystem;
using lyceo_gateway::Api;
using lyceo_gateway::CatalogEntry;
using lyceo_gateway::ImageModels;

// A student on the proxy at port 49152 with two catalogued models (one of each API), a default
// model, the image service and both document services.
engine::EngineInputs full_inputs() {
  engine::EngineInputs in;
  in.proxy_v1_url = "http://127.0.0.1:49152/v1";
  in.token = "tok-3kLq_9";
  in.models = {"anthropic/claude-y", "openai/gpt-x"};
  in.catalog = {
      {"anthropic/claude-y",
       CatalogEntry{"Claude \"Y\" \u00e9", 200000, 64000, true, true, true, Api::messages}},
      {"openai/gpt-x", CatalogEntry{"GPT X", 400000, 128000, false, true, false, Api::chat}},
      {"not/offered", CatalogEntry{"Not Offered", 1000, 1000, false, false, false, Api::chat}},
  };
  in.default_model = "openai/gpt-x";
  in.image_models = ImageModels{"image/gen-1", "image/edit-1"};
  in.latex_enabled = true;
  in.citation_enabled = true;
  return in;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The configuration document for each input variant, compared with its golden file (indented, keys
// sorted). LYCEO_UPDATE_GOLDEN=1 rewrites the files from the code: review the difference by hand.
TEST(EngineConfig, MatchesTheGoldenDocuments) {
  struct Case {
    const char* file;
    engine::EngineInputs inputs;
  };
  std::vector<Case> cases;
  cases.push_back({"engine_config_full.json", full_inputs()});
  {
    // No image service, no default: the fallback model wins over the first model; duplicates of a
    // model stay in the whitelist but give one entry.
    engine::EngineInputs in = full_inputs();
    in.models = {"openai/gpt-x", "kelmora/vanto-1.0", "openai/gpt-x"};
    in.default_model.reset();
    in.image_models.reset();
    in.latex_enabled = in.citation_enabled = false;
    cases.push_back({"engine_config_no_images_fallback_model.json", std::move(in)});
  }
  {
    // Nothing catalogued: the built-in table and the generic entry describe the models.
    engine::EngineInputs in = full_inputs();
    in.proxy_v1_url = "http://127.0.0.1:50000/v1/v1";
    in.models = {"deepseek/deepseek-v4-flash", "acme/unknown-7", "anthropic/claude-z"};
    in.catalog.clear();
    in.default_model.reset();
    cases.push_back({"engine_config_catalogue_missing.json", std::move(in)});
  }
  {
    engine::EngineInputs in = full_inputs();
    in.models.clear();
    in.default_model.reset();
    cases.push_back({"engine_config_no_models.json", std::move(in)});
  }
  const bool update = std::getenv("LYCEO_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    const fs::path path = fs::path(LYCEO_GATEWAY_GOLDEN_DIR) / c.file;
    const std::string produced = wire::write_pretty_sorted(engine::engine_config(c.inputs)) + "\n";
    if (update)
      std::ofstream(path, std::ios::binary) << produced;
    EXPECT_EQ(produced, read_file(path)) << c.file;
    // The environment carries the same document as compact text with sorted keys.
    const auto pairs = engine::sidecar_environment(c.inputs, "/root");
    EXPECT_EQ(pairs.at(0).second, wire::write(json::parse(read_file(path)))) << c.file;
  }
}

TEST(EngineConfig, DefaultModelIsTheFirstOfferedCandidate) {
  struct Case {
    std::optional<std::string> default_model;
    std::vector<std::string> models;
    std::optional<std::size_t> chosen;  // index into models
  };
  const Case cases[] = {
      {std::nullopt, {"a/x", "kelmora/vanto-1.0"}, 1},
      {"a/x", {"a/x", "kelmora/vanto-1.0"}, 0},
      {std::nullopt, {"a/x", "b/y"}, 0},
      {"c/z", {"a/x", "b/y"}, 0},                              // a default the student may not use
      {"c/z", {"a/x", "kelmora/vanto-1.0"}, 1},                // ... falls back to the fixed model
      {"Kelmora/Vanto-1.0", {"b/y", "kelmora/vanto-1.0"}, 1},  // byte for byte, not by case
      {std::nullopt, {}, std::nullopt},
      {"a/x", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string* chosen = engine::choose_default_model(c.default_model, c.models);
    if (!c.chosen) {
      EXPECT_EQ(chosen, nullptr);
      continue;
    }
    // A reference into the list itself.
    EXPECT_EQ(chosen, &c.models[*c.chosen]) << c.default_model.value_or("<none>");
  }
}

TEST(EngineConfig, ModelEntriesComeFromTheCatalogueOrTheBuiltInTable) {
  const auto inputs = full_inputs();
  auto [id, messages] = engine::model_entry("anthropic/claude-y", inputs.catalog);
  EXPECT_EQ(id, "anthropic/claude-y");
  EXPECT_EQ(messages.at("provider"), (json::object{{"npm", "@ai-sdk/anthropic"}}));
  EXPECT_EQ(messages.at("modalities").at("input"), (json::array{"text", "image"}));
  EXPECT_EQ(messages.at("limit"), (json::object{{"context", 200000}, {"output", 64000}}));
  EXPECT_TRUE(messages.at("limit").at("context").is_uint64() ||
              messages.at("limit").at("context").is_int64());

  auto chat = engine::model_entry("openai/gpt-x", inputs.catalog).second;
  EXPECT_FALSE(chat.contains("provider"));
  EXPECT_EQ(chat.at("modalities").at("input"), (json::array{"text"}));
  EXPECT_EQ(chat.at("modalities").at("output"), (json::array{"text"}));
  EXPECT_EQ(chat.at("tool_call"), true);
  EXPECT_EQ(chat.at("temperature"), true);

  auto known = engine::model_entry("deepseek/deepseek-v4-flash", {}).second;
  EXPECT_EQ(known.at("name"), "DeepSeek V4 Flash");
  EXPECT_EQ(known.at("limit"), (json::object{{"context", 256000}, {"output", 64000}}));
  auto generic = engine::model_entry("acme/unknown-7", {}).second;
  EXPECT_EQ(generic.at("name"), "acme/unknown-7");
  EXPECT_EQ(generic.at("limit"), (json::object{{"context", 128000}, {"output", 16000}}));
  EXPECT_FALSE(generic.contains("provider"));
  EXPECT_EQ(engine::model_entry("anthropic/claude-z", {}).second.at("provider"),
            (json::object{{"npm", "@ai-sdk/anthropic"}}));
}

TEST(EngineConfig, ProxyBaseDropsEveryTrailingVersionSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:4321/v1", "http://127.0.0.1:4321"},
      {"http://127.0.0.1:4321/v1/v1", "http://127.0.0.1:4321"},
      {"http://127.0.0.1:4321/v2", "http://127.0.0.1:4321/v2"},
      {"http://127.0.0.1:4321/v1/", "http://127.0.0.1:4321/v1/"},
      {"", ""},
  };
  for (const auto& [given, expected] : cases)
    EXPECT_EQ(engine::proxy_base(given), expected) << given;
}

TEST(StudentRoot, IsNamedByTheFirstHalfOfTheUserIdsDigest) {
  // Digests computed independently of the code under test.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb924"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223"},
      {"student-1", "600bf3b15689580492a2acec7fa3d429"},
      {"Student-1", "0cf998b777bc647c1f4f62e4552c656c"},  // letter case gives another student
      {"usr_\u00d6l\u00e7\u00fc", "e53ee56de98c0212693bc05c4ffe12de"},
  };
  for (const auto& [id, hex] : cases)
    EXPECT_EQ(engine::student_root("/data", id), fs::path("/data/lyceo/students") / std::string(hex)) << id;
}

// The 26 pairs for two students on the proxy at port 49152: A has everything, B has no image
// service, no LaTeX and only the citation service.
TEST(SidecarEnvironment, TheTwentySixPairsInTheirOrder) {
  const engine::EngineInputs a = full_inputs();
  engine::EngineInputs b = full_inputs();
  b.image_models.reset();
  b.latex_enabled = false;
  const std::string r = "/d/lyceo/students/0123";
  struct Row {
    const char* name;
    std::string for_a, for_b;
  };
  const std::vector<Row> rows = {
      {"ZUDUVODAZAD_CONFIG_CONTENT", wire::write(engine::engine_config(a)),
       wire::write(engine::engine_config(b))},
      {"ZUDUVODAZAD_DISABLE_MODELS_FETCH", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_AUTOUPDATE", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_CONFIG_INSTALL", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_DEFAULT_PLUGINS", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_SHARE", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_PROJECT_CONFIG", "1", "1"},
      {"ZUDUVODAZAD_DISABLE_HOME_CONFIG", "1", "1"},
      {"ZUDUVODAZAD_PROVIDER_LABEL", "lyceo=KelMora", "lyceo=KelMora"},
      {"ZUDUVODAZAD_CONFIG_DIR", r + "/config/lyceo", r + "/config/lyceo"},
      {"XDG_DATA_HOME", r + "/data", r + "/data"},
      {"XDG_CONFIG_HOME", r + "/config", r + "/config"},
      {"XDG_CACHE_HOME", r + "/cache", r + "/cache"},
      {"XDG_STATE_HOME", r + "/state", r + "/state"},
      {"TMPDIR", r + "/tmp", r + "/tmp"},
      {"ZUDUVODAZAD_LYCEO_IMAGE_URL", "http://127.0.0.1:49152/v3/ai", ""},
      {"ZUDUVODAZAD_LYCEO_IMAGE_TOKEN", "tok-3kLq_9", ""},
      {"ZUDUVODAZAD_LYCEO_IMAGE_MODEL", "image/gen-1", ""},
      {"ZUDUVODAZAD_LYCEO_IMAGE_EDIT_MODEL", "image/edit-1", ""},
      {"ZUDUVODAZAD_LATEX_SERVICE_URL", "http://127.0.0.1:49152/latex", ""},
      {"ZUDUVODAZAD_LATEX_SERVICE_TOKEN", "tok-3kLq_9", ""},
      {"ZUDUVODAZAD_CITATION_SERVICE_URL", "http://127.0.0.1:49152/citation",
       "http://127.0.0.1:49152/citation"},
      {"ZUDUVODAZAD_CITATION_SERVICE_TOKEN", "tok-3kLq_9", "tok-3kLq_9"},
      {"ZUDUVODAZAD_DISABLE_LATEX_ONLINE", "1", "1"},
      {"TMP", r + "/tmp", r + "/tmp"},
      {"TEMP", r + "/tmp", r + "/tmp"},
  };
  ASSERT_EQ(rows.size(), 26u);
  const auto pairs_a = engine::sidecar_environment(a, r);
  const auto pairs_b = engine::sidecar_environment(b, r);
  ASSERT_EQ(pairs_a.size(), 26u);
  ASSERT_EQ(pairs_b.size(), 26u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(pairs_a[i], (std::pair<std::string, std::string>{rows[i].name, rows[i].for_a}))
        << "pair " << i + 1;
    EXPECT_EQ(pairs_b[i], (std::pair<std::string, std::string>{rows[i].name, rows[i].for_b}))
        << "pair " << i + 1;
  }
  // The document's provider key is the same local token, and no pair carries anything else secret.
  const json::value doc = json::parse(pairs_a[0].second);
  EXPECT_EQ(doc.at("provider").at("lyceo").at("options").at("apiKey"), "tok-3kLq_9");
}

TEST(SidecarEnvironment, PathsThatAreNotUtf8CarryReplacementCharacters) {
  const auto pairs = engine::sidecar_environment(full_inputs(), fs::path(std::string("/d/caf\xe9")));
  EXPECT_EQ(pairs.at(10), (std::pair<std::string, std::string>{"XDG_DATA_HOME", "/d/caf\xef\xbf\xbd/data"}));
}

}  // namespace
