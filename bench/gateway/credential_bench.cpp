// Decoding the desktop credential reply, which runs at every sign-in, restore and key renewal, against
// a plain parse of the same bytes. Target: a realistic reply decodes in under 50 µs, and a reply with
// 32 models and a full catalogue of 64 entries in under 250 µs (the renewal runs on the proxy's
// runtime, so it should stay far below a network round trip).

#include <benchmark/benchmark.h>

#include <string>

#include <boost/json.hpp>

#include "base/time.hpp"
#include "gateway/credential.hpp"
#include "net/url.hpp"

namespace {

namespace json = boost::json;

json::object user() {
  return json::object{{"id", "c1f4a6de-7d1b-4e9a-9c55-2f3b0a9e1d42"},
                      {"username", "alice_01"},
                      {"hasPassword", true},
                      {"inviteCode", "K7M2QX8P"},
                      {"invitesLeft", 3}};
}

json::object entry(const std::string& id, int i) {
  return json::object{{"id", id},
                      {"name", "Model " + std::to_string(i)},
                      {"context", 200000 + i},
                      {"output", 32000},
                      {"image", i % 2 == 0},
                      {"reasoning", i % 3 == 0},
                      {"attachment", i % 2 == 0},
                      {"api", id.starts_with("anthropic/") ? "messages" : "chat"}};
}

std::string reply(int model_count, int catalog_count) {
  json::array models, catalog;
  for (int i = 0; i < model_count; ++i)
    models.emplace_back((i % 4 == 0 ? "anthropic/model-" : "vendor/model-") + std::to_string(i));
  for (int i = 0; i < catalog_count; ++i) {
    // A full catalogue names every model twice over: the second entry of an identifier is dropped.
    const auto& id = models[static_cast<std::size_t>(i % model_count)].as_string();
    catalog.push_back(entry(std::string(id), i));
  }
  json::object o{{"gatewayBaseUrl", "https://gateway.example.com/v1"},
                 {"key", "gk_live_" + std::string(64, 'x')},
                 {"expiresAt", "2026-12-16T01:00:00.123456789+01:00"},
                 {"sessionExpiresAt", "2026-12-30T00:00:00Z"},
                 {"models", models},
                 {"defaultModel", models[0]},
                 {"catalog", catalog},
                 {"images", json::object{{"generate", "image/gen-2"}, {"edit", "image/edit-2"}}},
                 {"services", json::object{{"latex", true}, {"citation", true}}},
                 {"user", user()},
                 {"note", json::object{{"providers", json::array{1, 2, 3}}}}};
  return json::serialize(o);
}

void run_decode(benchmark::State& state, const std::string& body) {
  base::ManualClock clock(*base::parse_rfc3339("2026-12-15T23:00:00Z"));
  const net::Url origin = *net::Url::parse("https://gateway.example.com");
  for (auto _ : state) {
    auto credential = lyceo_gateway::account::decode_credential(body, origin, "alice_01", clock);
    if (!credential)
      state.SkipWithError("the reply was refused");
    benchmark::DoNotOptimize(credential);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_DecodeRealisticReply(benchmark::State& state) {
  run_decode(state, reply(6, 6));
}
BENCHMARK(BM_DecodeRealisticReply);

void BM_DecodeFullReply(benchmark::State& state) {
  run_decode(state, reply(32, 64));
}
BENCHMARK(BM_DecodeFullReply);

// The floor: Boost.JSON's own parse of the full reply, without any check.
void BM_ParseFullReplyOnly(benchmark::State& state) {
  const std::string body = reply(32, 64);
  for (auto _ : state)
    benchmark::DoNotOptimize(json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFullReplyOnly);

}  // namespace
