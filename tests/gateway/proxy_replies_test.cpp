// The proxy's error replies: one body shape per route label, one header of their own, and the JSON
// content-type test the routes share.

#include <gtest/gtest.h>

#include "gateway/proxy_replies.hpp"

namespace {

namespace proxy = lyceo_gateway::proxy;

TEST(ProxyReplies, ErrorBodiesTakeTheShapeOfTheirRouteLabel) {
  const struct {
    std::string_view route;
    proxy::ErrorKind error;
    std::string body;
  } cases[] = {
      {proxy::labels::kMessages, proxy::errors::kNotJson,
       R"({"error":{"message":"Requests must be JSON","type":"lyceo_invalid_request"},"type":"error"})"},
      {proxy::labels::kChat, proxy::errors::kNotJson,
       R"({"error":{"code":"lyceo_invalid_request","message":"Requests must be JSON","type":"lyceo_invalid_request"}})"},
      {proxy::labels::kLatex, proxy::errors::kServiceUnreachable,
       R"({"code":"lyceo_upstream_unreachable","compilationTime":0,"compiler":"latexmk","error":"The service could not be reached","final":true,"log":"","message":"The service could not be reached","success":false})"},
      {proxy::labels::kNone, proxy::errors::kAddressRefused,
       R"({"error":{"code":"lyceo_route_not_allowed","message":"This address is not served here","type":"lyceo_route_not_allowed"}})"},
      {proxy::labels::kCitation, proxy::errors::kSessionExpired,
       R"({"error":{"code":"lyceo_session_expired","message":"Your session has ended. Sign in again.","type":"lyceo_session_expired"}})"},
      // Only the exact label picks a shape.
      {"/v1/messages/", proxy::errors::kNoRoute,
       R"({"error":{"code":"lyceo_route_not_allowed","message":"This route is not available","type":"lyceo_route_not_allowed"}})"},
  };
  for (const auto& c : cases) {
    const proxy::RouteOutcome out = proxy::error_reply(c.route, c.error);
    EXPECT_EQ(out.response.status, c.error.status) << c.route;
    EXPECT_EQ(out.response.text(), c.body) << c.route;
    ASSERT_EQ(out.response.headers.size(), 1u) << c.route;
    EXPECT_EQ(out.response.headers.fields()[0], (net::Headers::Field{"Content-Type", "application/json"}));
    EXPECT_FALSE(out.response.headers.contains("Cache-Control"));
    EXPECT_EQ(out.route, c.route);
    EXPECT_EQ(out.upstream, std::nullopt);
    EXPECT_EQ(out.attempts, 0);
  }
}

TEST(ProxyReplies, GatewayUnreachableCountsItsAttempts) {
  const auto out = proxy::gateway_unreachable(proxy::labels::kMessages, 2);
  EXPECT_EQ(out.response.status, 502);
  EXPECT_EQ(out.attempts, 2);
  EXPECT_EQ(
      out.response.text(),
      R"({"error":{"message":"The model gateway could not be reached","type":"lyceo_upstream_unreachable"},"type":"error"})");
}

TEST(ProxyReplies, ResolverFailureKindsMapToTheirRows) {
  const std::pair<std::uint8_t, std::pair<std::uint16_t, std::string_view>> cases[] = {
      {0, {502, "system_proxy_unavailable"}},
      {1, {504, "system_proxy_timeout"}},
      {2, {502, "system_proxy_unsupported"}},
      {3, {429, "system_proxy_busy"}},
  };
  for (const auto& [kind, expected] : cases) {
    const auto e = proxy::system_proxy_failure(kind);
    EXPECT_EQ(e.status, expected.first);
    EXPECT_EQ(e.code, expected.second);
    EXPECT_EQ(e.message, "The system network route could not be resolved");
  }
}

TEST(ProxyReplies, ReplyFromPartsAddsNothing) {
  const auto r =
      proxy::reply_from_parts(201, net::Headers{{"x-request-id", "a"}, {"x-request-id", "b"}}, "body");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.text(), "body");
  EXPECT_FALSE(r.is_stream());
  const auto empty = proxy::reply_from_parts(204, net::Headers{}, std::string());
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_EQ(empty.text(), "");
}

TEST(ProxyReplies, JsonContentTypes) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"  application/json  ", true},
      {"application/json;charset=utf-8", true},
      {"application/json ; charset=utf-8", true},
      {"\tapplication/json", true},
      {"application/jsonp", false},
      {"application/json-patch+json", false},
      {"text/json", false},
      {"", false},
      {std::nullopt, false},
      {"application/json\x7f", false},
      {"application/json\r\n", false},
      {"application/json; charset=\xC3\xA9", false},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(proxy::is_json_content_type(value), expected) << value.value_or("<none>");
}

TEST(ProxyReplies, HeaderValueIsTheFirstOfItsName) {
  const net::Headers h{{"Accept", "a"}, {"accept", "b"}};
  EXPECT_EQ(proxy::header_value(h, "ACCEPT"), "a");
  EXPECT_EQ(proxy::header_value(h, "x"), std::nullopt);
}

}  // namespace
