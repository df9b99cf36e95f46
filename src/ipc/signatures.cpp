#include "ipc/signatures.hpp"

#include <boost/json.hpp>

#include "ipc/binding.hpp"
#include "ipc/events.hpp"
#include "wire/json.hpp"

namespace ipc {

SigType SigType::from(const wire::meta::FieldType& t) {
  SigType out;
  using K = wire::meta::FieldType::Kind;
  switch (t.kind) {
    case K::primitive:
      out.kind = Kind::primitive;
      out.primitive = t.primitive;
      break;
    case K::nullable:
      out.kind = Kind::nullable;
      out.inner.push_back(from(t.inner.at(0)));
      break;
    case K::list:
      out.kind = Kind::list;
      out.inner.push_back(from(t.inner.at(0)));
      break;
    case K::reference:
      out.kind = Kind::reference;
      out.reference = t.reference;
      out.inline_use = t.inline_use;
      break;
    case K::any:
      out.kind = Kind::any;
      break;
  }
  return out;
}

std::string SignatureTypes::channel_id() const {
  return std::string(kChannelTypeModule) + "::" + std::string(kChannelTypeName);
}

SigType SignatureTypes::channel_ref(SigType message) {
  if (!channel_position_)
    channel_position_ = collection_.size();
  SigType out;
  out.kind = SigType::Kind::reference;
  out.reference = channel_id();
  out.inline_use = true;
  out.generics.emplace_back(std::string(kChannelGeneric), std::move(message));
  return out;
}

// --- export as JSON ------------------------------------------------------------------------------

namespace {

boost::json::value type_json(const SigType& t) {
  boost::json::object o;
  switch (t.kind) {
    case SigType::Kind::primitive:
      o["primitive"] = static_cast<int>(t.primitive);
      break;
    case SigType::Kind::nullable:
      o["nullable"] = type_json(t.inner.at(0));
      break;
    case SigType::Kind::list:
      o["list"] = type_json(t.inner.at(0));
      break;
    case SigType::Kind::map:
      o["map"] = boost::json::array{type_json(t.inner.at(0)), type_json(t.inner.at(1))};
      break;
    case SigType::Kind::tuple: {
      boost::json::array a;
      for (const auto& e : t.inner)
        a.push_back(type_json(e));
      o["tuple"] = std::move(a);
      break;
    }
    case SigType::Kind::reference: {
      o["reference"] = t.reference;
      boost::json::array g;
      for (const auto& [name, type] : t.generics)
        g.push_back(boost::json::object{{"name", name}, {"type", type_json(type)}});
      o["generics"] = std::move(g);
      o["inline"] = t.inline_use;
      break;
    }
    case SigType::Kind::generic:
      o["generic"] = t.reference;
      break;
    case SigType::Kind::any:
      o["any"] = nullptr;
      break;
  }
  return o;
}

boost::json::value result_json(const ResultForm& r) {
  switch (r.kind) {
    case ResultForm::Kind::none:
      return boost::json::object{{"kind", "none"}};
    case ResultForm::Kind::value:
      return boost::json::object{{"kind", "value"}, {"ok", type_json(r.ok)}};
    case ResultForm::Kind::result:
      return boost::json::object{{"kind", "result"}, {"ok", type_json(r.ok)}, {"err", type_json(r.err)}};
  }
  return nullptr;
}

boost::json::value channel_type_json(const SignatureTypes& types) {
  boost::json::object id_type{{"primitive", static_cast<int>(wire::Prim::u32)}};
  boost::json::object field{
      {"name", "id"},    {"doc", ""},         {"deprecation", nullptr}, {"attributes", boost::json::array{}},
      {"type", id_type}, {"optional", false}, {"flatten", false}};
  return boost::json::object{
      {"id", types.channel_id()},
      {"name", kChannelTypeName},
      {"doc", ""},
      {"deprecation", nullptr},
      {"module_path", kChannelTypeModule},
      {"generics", boost::json::array{boost::json::string(kChannelGeneric)}},
      {"shape", boost::json::object{{"kind", "record"}, {"fields", boost::json::array{field}}}},
      {"attributes", boost::json::array{}}};
}

}  // namespace

std::string export_json(const Registry& registry) {
  boost::json::array commands;
  for (const auto& r : registry.commands) {
    boost::json::array args;
    for (const auto& [name, type] : r.args)
      args.push_back(boost::json::object{{"name", name}, {"type", type_json(type)}});
    commands.push_back(boost::json::object{
        {"name", r.name},
        {"async", r.async},
        {"args", std::move(args)},
        {"result", result_json(r.result)},
        {"doc", r.doc},
        {"deprecation", r.deprecated ? boost::json::value(*r.deprecated) : boost::json::value(nullptr)}});
  }
  boost::json::array events;
  for (const auto& e : registry.events)
    events.push_back(boost::json::object{{"name", e.name}, {"payload", type_json(e.payload)}});

  auto parsed = wire::parse(wire::meta::export_json(registry.types.collection()));
  boost::json::array types;
  if (parsed && parsed->is_object())
    if (auto* t = parsed->as_object().if_contains("types"); t && t->is_array())
      types = t->as_array();
  if (auto pos = registry.types.channel_position())
    types.insert(types.begin() + static_cast<std::ptrdiff_t>(std::min(*pos, types.size())),
                 channel_type_json(registry.types));

  return wire::write_pretty_sorted(boost::json::object{
             {"commands", std::move(commands)}, {"events", std::move(events)}, {"types", std::move(types)}}) +
         "\n";
}

// --- export as TypeScript declarations -----------------------------------------------------------

namespace {

std::string ts_type(const Registry& reg, const SigType& t) {
  switch (t.kind) {
    case SigType::Kind::primitive:
      switch (t.primitive) {
        case wire::Prim::i64:
        case wire::Prim::i128:
        case wire::Prim::u64:
        case wire::Prim::u128:
          return "bigint";
        case wire::Prim::boolean:
          return "boolean";
        case wire::Prim::character:
        case wire::Prim::string:
          return "string";
        default:
          return "number";
      }
    case SigType::Kind::nullable:
      return ts_type(reg, t.inner.at(0)) + " | null";
    case SigType::Kind::list: {
      std::string inner = ts_type(reg, t.inner.at(0));
      if (inner.find(' ') != std::string::npos)
        inner = "(" + inner + ")";
      return inner + "[]";
    }
    case SigType::Kind::map:
      return "{ [key: string]: " + ts_type(reg, t.inner.at(1)) + " }";
    case SigType::Kind::tuple: {
      if (t.inner.empty())
        return "null";
      std::string out = "[";
      for (std::size_t i = 0; i < t.inner.size(); ++i)
        out += (i ? ", " : "") + ts_type(reg, t.inner[i]);
      return out + "]";
    }
    case SigType::Kind::reference: {
      std::string name = t.reference;
      if (t.reference == reg.types.channel_id())
        name = std::string(kChannelTypeName);
      else if (const auto* n = reg.types.collection().find(t.reference))
        name = n->name;
      if (!t.generics.empty()) {
        name += "<";
        for (std::size_t i = 0; i < t.generics.size(); ++i)
          name += (i ? ", " : "") + ts_type(reg, t.generics[i].second);
        name += ">";
      }
      return name;
    }
    case SigType::Kind::generic:
      return t.reference;
    case SigType::Kind::any:
      return "JsonValue";
  }
  return "unknown";
}

std::string ts_literal(std::string_view s) {
  std::string out;
  wire::append_string(out, s);
  return out;
}

void ts_doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty())
    return;
  out += std::string(indent) + "/**\n";
  std::size_t start = 0;
  while (true) {
    auto nl = doc.find('\n', start);
    out +=
        std::string(indent) + " *" +
        std::string(doc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)) +
        "\n";
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  out += std::string(indent) + " */\n";
}

}  // namespace

std::string export_typescript(const Registry& registry) {
  std::string out = wire::meta::export_typescript(registry.types.collection());
  out += "\n\n";
  if (registry.types.channel_position())
    out +=
        "// A channel the page creates and passes as an argument; the native side sends it messages.\n"
        "export type Channel<TSend> = { readonly id: number; onmessage: (message: TSend) => void };\n\n";
  out +=
      "// Every command: its arguments under their wire keys, its value, and its error (never for one that\n"
      "// cannot fail). `returns: void` marks a command without a result type (answered null).\n"
      "export interface Commands {\n";
  for (const auto& r : registry.commands) {
    ts_doc(out, r.doc, "  ");
    std::string args;
    for (const auto& [name, type] : r.args) {
      if (!args.empty())
        args += "; ";
      args += wire_key(name);
      if (type.kind == SigType::Kind::nullable)
        args += "?";
      args += ": " + ts_type(registry, type);
    }
    std::string returns = "void", error = "never";
    if (r.result.kind != ResultForm::Kind::none)
      returns = ts_type(registry, r.result.ok);
    if (r.result.kind == ResultForm::Kind::result)
      error = ts_type(registry, r.result.err);
    out += "  " + r.name + ": { async: " + (r.async ? "true" : "false") + "; args: {" +
           (args.empty() ? "" : " " + args + " ") + "}; returns: " + returns + "; error: " + error + " };\n";
  }
  out += "}\n\nexport interface Events {\n";
  for (const auto& e : registry.events)
    out += "  " + ts_literal(e.name) + ": " + ts_type(registry, e.payload) + ";\n";
  out += "}\n";
  return out;
}

}  // namespace ipc
