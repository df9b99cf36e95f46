// Typed-binding metadata: what the descriptions hold, that the keys derived from them are the
// encoder's keys, and the exports (checked against golden files).

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "wire/fixtures.hpp"
#include "wire/meta.hpp"

namespace {

using namespace fixtures;
using wire::meta::Attribute;
using wire::meta::Entry;
using wire::meta::FieldType;
using wire::meta::NamedType;

wire::meta::Collection all_fixtures() {
  wire::meta::Collection c;
  c.reference<InitStep>();
  c.reference<LoadingWindowComplete>();
  c.reference<WslConfig>();
  c.reference<WslPathMode>();
  c.reference<LyceoPlanVendor>();
  c.reference<SqliteMigrationProgress>();
  c.reference<ComputerPreferences>();
  c.reference<ComputerHistoryPreferences>();
  c.reference<ComputerMenuUpdate>();
  c.reference<ComputerAction>();
  c.reference<ComputerControlEpoch>();
  c.reference<EvalPayload>();
  c.reference<TreeNode>();
  return c;
}

TEST(Metadata, DescribesEachTypeOnce) {
  wire::meta::Collection c;
  const FieldType a = c.reference<ServerReadyData>();
  const FieldType b = c.reference<InitStep>();  // refers to ServerReadyData from a field
  const FieldType again = c.reference<ServerReadyData>();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(a.reference, "verizorodar_uva::ServerReadyData");
  EXPECT_EQ(again.reference, a.reference);
  const NamedType* step = c.find(b.reference);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->variants.at(1).fields.at(0).type.reference, a.reference);
  // A type that refers to itself finds its own placeholder.
  c.reference<TreeNode>();
  const NamedType* tree = c.find("verizorodar_uva::TreeNode");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->fields.at(1).type.inner.at(0).reference, "verizorodar_uva::TreeNode");
}

TEST(Metadata, ExampleDescriptions) {
  wire::meta::Collection c;
  c.reference<InitStep>();
  c.reference<ComputerHistoryPreferences>();
  c.reference<LoadingWindowComplete>();

  const NamedType& step = *c.find("verizorodar_uva::InitStep");
  EXPECT_EQ(step.name, "InitStep");
  EXPECT_EQ(step.doc, "");
  EXPECT_FALSE(step.deprecation);
  EXPECT_TRUE(step.generics.empty());
  EXPECT_EQ(step.shape, NamedType::Shape::enumeration);
  ASSERT_EQ(step.variants.size(), 4u);
  EXPECT_EQ(step.variants[0].name, "ServerWaiting");
  EXPECT_EQ(step.variants[0].shape, wire::meta::Variant::Shape::unit);
  EXPECT_EQ(step.variants[1].shape, wire::meta::Variant::Shape::named);
  EXPECT_EQ(step.variants[1].fields.at(0).name, "connection");
  EXPECT_EQ(step.attributes,
            (std::vector<Attribute>{{"wire", {{"tag", "phase"}, {"rename_all", "snake_case"}}}}));
  EXPECT_EQ(wire::meta::wire_variant(step, step.variants[1]), "server_connecting");

  const NamedType& srd = *c.find("verizorodar_uva::ServerReadyData");
  EXPECT_TRUE(srd.attributes.empty());
  ASSERT_EQ(srd.fields.size(), 4u);
  EXPECT_EQ(srd.fields[1].type.kind, FieldType::Kind::nullable);
  EXPECT_EQ(srd.fields[1].type.inner.at(0).primitive, wire::Prim::string);
  EXPECT_EQ(srd.fields[3].type.primitive, wire::Prim::boolean);
  EXPECT_EQ(wire::meta::wire_key(srd, nullptr, srd.fields[3]), "is_sidecar");

  const NamedType& hist = *c.find("verizorodar_uva::computer_history::policy::ComputerHistoryPreferences");
  EXPECT_EQ(hist.attributes,
            (std::vector<Attribute>{
                {"wire", {{"rename_all", "camelCase"}, {"deny_unknown_fields", std::nullopt}}}}));
  EXPECT_EQ(hist.fields[1].type.kind, FieldType::Kind::list);
  EXPECT_EQ(hist.fields[2].type.primitive, wire::Prim::u32);

  const NamedType& unit = *c.find("verizorodar_uva::LoadingWindowComplete");
  EXPECT_EQ(unit.shape, NamedType::Shape::unit_record);
  EXPECT_TRUE(unit.fields.empty());
  EXPECT_EQ(wire::meta::event_name(unit.name), "loading-window-complete");
  EXPECT_EQ(wire::meta::event_name("SqliteMigrationProgress"), "sqlite-migration-progress");
}

TEST(Metadata, DocsOverridesAndFieldAttributes) {
  wire::meta::Collection c;
  c.reference<ComputerMenuUpdate>();
  c.reference<ComputerControlEpoch>();
  const NamedType& m = *c.find("verizorodar_uva::computer_menu::ComputerMenuUpdate");
  EXPECT_EQ(m.doc, " A menu update.\n Sent by the page.");
  ASSERT_EQ(m.attributes.size(), 3u);  // doc, doc, encoding
  EXPECT_EQ(m.attributes[0], (Attribute{"doc", {{"doc", " A menu update."}}}));
  EXPECT_EQ(m.attributes[1], (Attribute{"doc", {{"doc", " Sent by the page."}}}));
  EXPECT_EQ(m.attributes[2].path, "wire");
  EXPECT_EQ(m.fields[0].attributes, (std::vector<Attribute>{{"wire", {{"rename", "taskID"}}}}));
  EXPECT_EQ(m.fields[2].attributes, (std::vector<Attribute>{{"wire", {{"skip_serializing_if", "is_none"}}}}));
  EXPECT_EQ(m.fields[3].type.primitive, wire::Prim::f64);  // u64 shown to the bindings as a number
  EXPECT_EQ(m.fields[4].doc, " Whether the menu is new.");
  EXPECT_FALSE(m.fields[4].optional);
  const NamedType& epoch = *c.find("verizorodar_uva::computer::control::ComputerControlEpoch");
  EXPECT_EQ(epoch.shape, NamedType::Shape::newtype);
  EXPECT_EQ(epoch.fields.at(0).type.primitive, wire::Prim::f64);
  EXPECT_EQ(epoch.fields.at(0).attributes,
            (std::vector<Attribute>{{"wire", {{"deserialize_with", "deserialize_epoch"}}}}));
  EXPECT_EQ(epoch.attributes.back(), (Attribute{"wire", {{"transparent", std::nullopt}}}));
}

// The keys and strings that the bindings derive from the metadata are exactly the encoder's.
TEST(Metadata, DerivedKeysMatchTheEncoder) {
  wire::meta::Collection c = all_fixtures();
  std::size_t checked = 0;
  auto check_record = [&](const NamedType& t, const wire::meta::Variant* v, const wire::detail::TypeDesc& d) {
    const auto& fields = v ? v->fields : t.fields;
    ASSERT_EQ(fields.size(), d.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(wire::meta::wire_key(t, v, fields[i]), d.fields[i].key) << t.name;
      ++checked;
    }
  };
  auto check = [&](const wire::detail::TypeDesc& d) {
    const NamedType& t = *c.find(d.module.empty() ? d.name : d.module + "::" + d.name);
    if (d.kind == wire::detail::Kind::record)
      check_record(t, nullptr, d);
    if (d.kind == wire::detail::Kind::enumeration) {
      for (std::size_t i = 0; i < d.names.size(); ++i) {
        EXPECT_EQ(wire::meta::wire_variant(t, t.variants[i]), d.names[i]);
        ++checked;
      }
    }
    if (d.kind == wire::detail::Kind::union_) {
      for (std::size_t i = 0; i < d.variants.size(); ++i) {
        EXPECT_EQ(wire::meta::wire_variant(t, t.variants[i]), d.variants[i].key);
        ++checked;
        if (d.variants[i].shape == wire::detail::VariantShape::fields)
          check_record(t, &t.variants[i], d.variants[i].type());
      }
    }
  };
  using wire::detail::desc_of;
  for (const auto* d :
       {&desc_of<InitStep>(), &desc_of<ServerReadyData>(), &desc_of<WslPathMode>(),
        &desc_of<LyceoPlanVendor>(), &desc_of<SqliteMigrationProgress>(), &desc_of<ComputerPreferences>(),
        &desc_of<ComputerMenuUpdate>(), &desc_of<ComputerAction>(), &desc_of<EvalPayload>()})
    check(*d);
  EXPECT_GT(checked, 30u);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Set WIRE_UPDATE_GOLDEN=1 to rewrite the golden files after an intended change.
void check_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(WIRE_GOLDEN_DIR) + "/" + name;
  if (std::getenv("WIRE_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
}

TEST(Metadata, ExportsMatchGoldenFiles) {
  const wire::meta::Collection c = all_fixtures();
  const std::string json = wire::meta::export_json(c);
  ASSERT_TRUE(wire::parse(json));
  check_golden("bindings.json", json);
  check_golden("bindings.d.ts", wire::meta::export_typescript(c));
}

}  // namespace
