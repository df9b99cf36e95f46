// What the local service is given for a signed-in student: the student's folder, the proxy base, the
// sorted configuration text and the environment around it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "gateway/engine.hpp"
#include "gateway/gateway_handle.hpp"

namespace {

namespace engine = lyceo_gateway::engine;
namespace json = boost::json;

TEST(Engine, ProxyBaseDropsEveryTrailingVersionSegment) {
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

TEST(Engine, SortedCompactOrdersEveryObjectAndKeepsArrays) {
  const json::value v = json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":"text","c":[3,1,2]})");
  EXPECT_EQ(engine::sorted_compact(v), R"({"a":"text","b":{"a":[{"x":null,"y":true}],"z":1},"c":[3,1,2]})");
}

TEST(Engine, StudentRootIsNamedAfterTheHashOfTheUserId) {
  const auto root = engine::student_root("/data", "student-42");
  EXPECT_EQ(root, std::filesystem::path("/data") / "lyceo" / "students" /
                      base::sha256_hex("student-42").substr(0, 32));
  EXPECT_NE(engine::student_root("/data", "student-43"), root);
}

TEST(Engine, TheEnvironmentCarriesTheSortedConfigurationAndTheStudentsFolders) {
  engine::EngineInputs inputs;
  inputs.proxy_v1_url = "http://127.0.0.1:4321/v1";
  inputs.token = "local-token";
  inputs.models = {"openai/gpt-x", "anthropic/claude-y"};
  const auto pairs = engine::sidecar_environment(inputs, "/students/abc");
  ASSERT_EQ(pairs.size(), 26u);
  EXPECT_EQ(pairs.front().first, "ZUDUVODAZAD_CONFIG_CONTENT");
  EXPECT_EQ(pairs.front().second, engine::sorted_compact(engine::engine_config(inputs)));
  auto value_of = [&](std::string_view name) -> std::string {
    for (const auto& [n, v] : pairs)
      if (n == name)
        return v;
    return "<absent>";
  };
  EXPECT_EQ(value_of("XDG_DATA_HOME"), "/students/abc/data");
  EXPECT_EQ(value_of("XDG_CONFIG_HOME"), "/students/abc/config");
  EXPECT_EQ(value_of("ZUDUVODAZAD_CONFIG_DIR"), "/students/abc/config/lyceo");
}

TEST(Engine, TheSystemProxyRouteIsOfferedOnlyWhileTheGatewayServesIt) {
  EXPECT_EQ(engine::system_proxy_url(lyceo_gateway::GatewayHandle(4321, base::Secret("t"), true)),
            "http://127.0.0.1:4321/internal/system-proxy");
  EXPECT_EQ(engine::system_proxy_url(lyceo_gateway::GatewayHandle(4321, base::Secret("t"), false)), std::nullopt);
}

}  // namespace
