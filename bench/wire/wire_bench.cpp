// Strict typed decode and encode against Boost.JSON's own parse and serialize of the same bytes, and
// (when simdjson is installed) against simdjson's DOM parse and its on-demand decode into the same
// struct. The untyped parse builds its value in an arena, so Boost.JSON's parse is also run into its
// own arena (a monotonic resource made for each parse) beside its default heap. The aims are in
// bench/aims.py.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "wire/wire.hpp"

#if LYCEO_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace bench {

enum class Status { Idle, Running, Done };
BOOST_DESCRIBE_ENUM(Status, Idle, Running, Done)
constexpr wire::Enum wire_traits(const Status*) {
  return {.name = "Status", .rename_all = base::CaseRule::camel};
}

struct Item {
  std::string id;
  std::string label;
  double weight = 0;
  bool selected = false;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, label, weight, selected))
constexpr wire::Record wire_traits(const Item*) {
  return {.name = "Item", .rename_all = base::CaseRule::camel};
}

// About twenty fields with a nested list: the size of a typical status or snapshot record.
struct Snapshot {
  std::string snapshot_id;
  std::string bundle_id;
  std::string title;
  std::optional<std::string> owner;
  std::string locale;
  Status status = Status::Idle;
  std::uint64_t epoch = 0;
  std::uint32_t revision = 0;
  std::int32_t offset_x = 0;
  std::int32_t offset_y = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;
  bool busy = false;
  bool focused = false;
  std::optional<std::string> message;
  std::vector<std::string> tags;
  std::vector<Item> items;
};
BOOST_DESCRIBE_STRUCT(Snapshot, (),
                      (snapshot_id, bundle_id, title, owner, locale, status, epoch, revision, offset_x,
                       offset_y, x, y, width, height, visible, busy, focused, message, tags, items))
constexpr wire::Record wire_traits(const Snapshot*) {
  return {.name = "Snapshot", .rename_all = base::CaseRule::camel, .deny_unknown_fields = true};
}

Snapshot sample(int n) {
  Snapshot s;
  s.snapshot_id = "snap-" + std::to_string(n) + "-0f3c9a1e";
  s.bundle_id = "org.example.editor";
  s.title = "Quarterly report \xE2\x80\x94 draft (" + std::to_string(n) + ").txt";
  s.owner = "companion";
  s.locale = "en-GB";
  s.status = Status::Running;
  s.epoch = 9007199254740000ULL + static_cast<std::uint64_t>(n);
  s.revision = 42;
  s.offset_x = -12;
  s.offset_y = 480;
  s.x = 120.5;
  s.y = 48.25;
  s.width = 1280;
  s.height = 720.75;
  s.visible = true;
  s.focused = true;
  s.message = "Line one\nline \"two\"";
  s.tags = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 4; ++i)
    s.items.push_back(
        {"item-" + std::to_string(i), "Item number " + std::to_string(i), 0.125 * i, i % 2 == 0});
  return s;
}

const std::string& record_text() {
  static const std::string t = wire::to_json(sample(1));
  return t;
}

const std::string& document_text() {
  static const std::string t = [] {
    std::vector<Snapshot> all;
    std::string text;
    for (int n = 0; text.size() < 1'000'000; ++n) {
      all.push_back(sample(n));
      if (n % 64 == 0)
        text = wire::to_json(all);
    }
    return wire::to_json(all);
  }();
  return t;
}

template <class T>
void decode_wire(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = wire::from_json<T>(text);
    if (!r)
      state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_boost(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Boost.JSON's arena mode: every allocation of the value from one monotonic resource, released whole
// when the resource goes, as one parse's arena is.
void decode_boost_arena(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::monotonic_resource arena;
    auto v = boost::json::parse(text, &arena);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T>
void encode_wire(benchmark::State& state, const std::string& text) {
  const T value = *wire::from_json<T>(text);
  for (auto _ : state) {
    auto s = wire::to_json(value);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encode_boost(benchmark::State& state, const std::string& text) {
  const boost::json::value value = boost::json::parse(text);
  for (auto _ : state) {
    auto s = boost::json::serialize(value);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Record_Decode_Wire(benchmark::State& s) {
  decode_wire<Snapshot>(s, record_text());
}
void BM_Record_Decode_BoostParse(benchmark::State& s) {
  decode_boost(s, record_text());
}
void BM_Record_Parse_BoostArena(benchmark::State& s) {
  decode_boost_arena(s, record_text());
}
void BM_Record_Encode_Wire(benchmark::State& s) {
  encode_wire<Snapshot>(s, record_text());
}
void BM_Record_Encode_BoostSerialize(benchmark::State& s) {
  encode_boost(s, record_text());
}
void BM_Document_Decode_Wire(benchmark::State& s) {
  decode_wire<std::vector<Snapshot>>(s, document_text());
}
void BM_Document_Decode_BoostParse(benchmark::State& s) {
  decode_boost(s, document_text());
}
void BM_Document_Parse_BoostArena(benchmark::State& s) {
  decode_boost_arena(s, document_text());
}
void BM_Document_Encode_Wire(benchmark::State& s) {
  encode_wire<std::vector<Snapshot>>(s, document_text());
}
void BM_Document_Encode_BoostSerialize(benchmark::State& s) {
  encode_boost(s, document_text());
}

// Untyped: the strict reader into a value, and the sorted writer.
void BM_Document_Parse_WireUntyped(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto v = wire::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Record_Parse_WireUntyped(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    auto v = wire::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

#if LYCEO_BENCH_SIMDJSON
// simdjson's best case: the padded copy and the parser's buffers are made once, outside the loop.
namespace od = simdjson::ondemand;

std::string sj_string(od::value v) {
  std::string_view s = v.get_string();
  return std::string(s);
}

Item sj_item(od::object o) {
  Item it;
  for (auto field : o) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "id")
      it.id = sj_string(v);
    else if (k == "label")
      it.label = sj_string(v);
    else if (k == "weight")
      it.weight = v.get_double();
    else if (k == "selected")
      it.selected = v.get_bool();
    else
      throw std::runtime_error("unknown field");
  }
  return it;
}

Snapshot sj_snapshot(od::object o) {
  Snapshot s;
  for (auto field : o) {
    std::string_view k = field.unescaped_key();
    od::value v = field.value();
    if (k == "snapshotId")
      s.snapshot_id = sj_string(v);
    else if (k == "bundleId")
      s.bundle_id = sj_string(v);
    else if (k == "title")
      s.title = sj_string(v);
    else if (k == "owner")
      s.owner = v.is_null() ? std::nullopt : std::optional(sj_string(v));
    else if (k == "locale")
      s.locale = sj_string(v);
    else if (k == "status") {
      std::string_view t = v.get_string();
      s.status = t == "idle" ? Status::Idle : t == "running" ? Status::Running : Status::Done;
    } else if (k == "epoch")
      s.epoch = v.get_uint64();
    else if (k == "revision")
      s.revision = static_cast<std::uint32_t>(v.get_uint64());
    else if (k == "offsetX")
      s.offset_x = static_cast<std::int32_t>(v.get_int64());
    else if (k == "offsetY")
      s.offset_y = static_cast<std::int32_t>(v.get_int64());
    else if (k == "x")
      s.x = v.get_double();
    else if (k == "y")
      s.y = v.get_double();
    else if (k == "width")
      s.width = v.get_double();
    else if (k == "height")
      s.height = v.get_double();
    else if (k == "visible")
      s.visible = v.get_bool();
    else if (k == "busy")
      s.busy = v.get_bool();
    else if (k == "focused")
      s.focused = v.get_bool();
    else if (k == "message")
      s.message = v.is_null() ? std::nullopt : std::optional(sj_string(v));
    else if (k == "tags") {
      for (auto t : v.get_array())
        s.tags.push_back(sj_string(t.value()));
    } else if (k == "items") {
      for (auto t : v.get_array())
        s.items.push_back(sj_item(t.get_object()));
    } else
      throw std::runtime_error("unknown field");
  }
  return s;
}

void decode_simdjson_record(benchmark::State& state) {
  const simdjson::padded_string padded(record_text());
  od::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(padded);
    Snapshot s = sj_snapshot(doc.get_object());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}

void decode_simdjson_document(benchmark::State& state) {
  const simdjson::padded_string padded(document_text());
  od::parser parser;
  for (auto _ : state) {
    auto doc = parser.iterate(padded);
    std::vector<Snapshot> all;
    for (auto el : doc.get_array())
      all.push_back(sj_snapshot(el.get_object()));
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}

void parse_simdjson_dom(benchmark::State& state, const std::string& text) {
  const simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e = parser.parse(padded);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Record_Decode_SimdjsonOnDemand(benchmark::State& s) {
  decode_simdjson_record(s);
}
void BM_Document_Decode_SimdjsonOnDemand(benchmark::State& s) {
  decode_simdjson_document(s);
}
void BM_Record_Parse_SimdjsonDom(benchmark::State& s) {
  parse_simdjson_dom(s, record_text());
}
void BM_Document_Parse_SimdjsonDom(benchmark::State& s) {
  parse_simdjson_dom(s, document_text());
}
BENCHMARK(BM_Record_Decode_SimdjsonOnDemand);
BENCHMARK(BM_Record_Parse_SimdjsonDom);
BENCHMARK(BM_Document_Decode_SimdjsonOnDemand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Parse_SimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Record_Decode_Wire);
BENCHMARK(BM_Record_Parse_WireUntyped);
BENCHMARK(BM_Record_Decode_BoostParse);
BENCHMARK(BM_Record_Parse_BoostArena);
BENCHMARK(BM_Record_Encode_Wire);
BENCHMARK(BM_Record_Encode_BoostSerialize);
BENCHMARK(BM_Document_Decode_Wire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Decode_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Parse_BoostArena)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Encode_Wire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Encode_BoostSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Parse_WireUntyped)->Unit(benchmark::kMillisecond);

}  // namespace bench
