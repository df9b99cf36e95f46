// Typed-binding metadata derived from the type descriptions, and its two exports.

#include "wire/meta.hpp"

#include <boost/json/value.hpp>

#include "wire/json.hpp"

namespace wire::meta {
namespace {

using detail::Kind;
using detail::TypeDesc;

std::vector<std::string> split_lines(std::string_view doc) {
  std::vector<std::string> lines;
  if (doc.empty())
    return lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = doc.find('\n', start);
    lines.emplace_back(doc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos)
      break;
    start = nl + 1;
  }
  return lines;
}

void add_doc(std::vector<Attribute>& attrs, std::string_view doc) {
  for (auto& line : split_lines(doc))
    attrs.push_back({std::string(doc_path), {{"doc", std::move(line)}}});
}

void add_encoding(std::vector<Attribute>& attrs, std::vector<Entry> entries) {
  if (!entries.empty())
    attrs.push_back({std::string(encoding_path), std::move(entries)});
}

void add_rule(std::vector<Entry>& e, std::string_view key, base::CaseRule r) {
  if (r != base::CaseRule::none)
    e.push_back({std::string(key), std::string(case_rule_name(r))});
}

Prim prim_of(Kind k) {
  switch (k) {
    case Kind::boolean:
      return Prim::boolean;
    case Kind::i8:
      return Prim::i8;
    case Kind::i16:
      return Prim::i16;
    case Kind::i32:
      return Prim::i32;
    case Kind::i64:
      return Prim::i64;
    case Kind::u8:
      return Prim::u8;
    case Kind::u16:
      return Prim::u16;
    case Kind::u32:
      return Prim::u32;
    case Kind::u64:
      return Prim::u64;
    case Kind::f32:
      return Prim::f32;
    case Kind::f64:
      return Prim::f64;
    case Kind::string:
    case Kind::secret:
      return Prim::string;
    default:
      return Prim::none;
  }
}

const Entry* find_entry(const std::vector<Attribute>& attrs, std::string_view name) {
  for (const auto& a : attrs) {
    if (a.path != encoding_path)
      continue;
    for (const auto& e : a.entries)
      if (e.name == name)
        return &e;
  }
  return nullptr;
}

base::CaseRule rule_entry(const std::vector<Attribute>& attrs, std::string_view name) {
  const Entry* e = find_entry(attrs, name);
  if (!e || !e->value)
    return base::CaseRule::none;
  return case_rule_from_name(*e->value).value_or(base::CaseRule::none);
}

}  // namespace

std::string_view case_rule_name(base::CaseRule r) {
  switch (r) {
    case base::CaseRule::none:
      return "";
    case base::CaseRule::lower:
      return "lowercase";
    case base::CaseRule::upper:
      return "UPPERCASE";
    case base::CaseRule::pascal:
      return "PascalCase";
    case base::CaseRule::camel:
      return "camelCase";
    case base::CaseRule::snake:
      return "snake_case";
    case base::CaseRule::screaming_snake:
      return "SCREAMING_SNAKE_CASE";
    case base::CaseRule::kebab:
      return "kebab-case";
    case base::CaseRule::screaming_kebab:
      return "SCREAMING-KEBAB-CASE";
  }
  return "";
}

std::optional<base::CaseRule> case_rule_from_name(std::string_view name) {
  for (auto r : {base::CaseRule::lower, base::CaseRule::upper, base::CaseRule::pascal, base::CaseRule::camel,
                 base::CaseRule::snake, base::CaseRule::screaming_snake, base::CaseRule::kebab,
                 base::CaseRule::screaming_kebab})
    if (case_rule_name(r) == name)
      return r;
  return std::nullopt;
}

void Collection::set_inline_type(std::string name, std::string module_path) {
  inline_type_ = {std::move(name), std::move(module_path)};
}

FieldType Collection::reference(const TypeDesc& d) {
  auto it = slots_.find(&d);
  if (it == slots_.end()) {
    slots_.emplace(&d, std::nullopt);  // placeholder: a type that refers back finds it
    order_.push_back(&d);
    NamedType t = describe(d);
    slots_[&d] = std::move(t);
    it = slots_.find(&d);
  }
  FieldType f;
  f.kind = FieldType::Kind::reference;
  f.reference = d.module.empty() ? d.name : d.module + "::" + d.name;
  f.inline_use = inline_type_ && inline_type_->first == d.name && inline_type_->second == d.module;
  return f;
}

FieldType Collection::field_type(const TypeDesc& d, Prim binding) {
  FieldType f;
  if (binding != Prim::none) {
    // The override names the value's primitive; an optional field stays nullable around it.
    if (d.kind == Kind::optional) {
      f.kind = FieldType::Kind::nullable;
      f.inner.push_back(field_type(d.elem(), binding));
      return f;
    }
    f.primitive = binding;
    return f;
  }
  switch (d.kind) {
    case Kind::optional:
      f.kind = FieldType::Kind::nullable;
      f.inner.push_back(field_type(d.elem(), Prim::none));
      return f;
    case Kind::list:
      f.kind = FieldType::Kind::list;
      f.inner.push_back(field_type(d.elem(), Prim::none));
      return f;
    case Kind::bytes16:
      f.kind = FieldType::Kind::list;
      f.inner.push_back(FieldType{.primitive = Prim::u8});
      return f;
    case Kind::any:
      f.kind = FieldType::Kind::any;
      return f;
    case Kind::record:
    case Kind::enumeration:
    case Kind::union_:
    case Kind::custom:
      return reference(d);
    default:
      f.primitive = prim_of(d.kind);
      return f;
  }
}

namespace {

std::vector<Field> describe_fields(Collection& c, const TypeDesc& d) {
  std::vector<Field> out;
  for (const auto& fd : d.fields) {
    Field f;
    f.name = fd.declared;
    f.doc = fd.doc;
    add_doc(f.attributes, fd.doc);
    std::vector<Entry> e;
    if (fd.renamed)
      e.push_back({"rename", fd.key});
    if (fd.opts.defaulted)
      e.push_back({"default", std::nullopt});
    if (fd.opts.skip_if_none)
      e.push_back({"skip_serializing_if", "is_none"});
    if (!fd.opts.deserialize_with.empty())
      e.push_back({"deserialize_with", std::string(fd.opts.deserialize_with)});
    add_encoding(f.attributes, std::move(e));
    f.type = c.field_type(fd.type(), fd.opts.binding);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

NamedType Collection::describe(const TypeDesc& d) {
  NamedType t;
  t.name = d.name;
  t.doc = d.doc;
  t.module_path = d.module;
  add_doc(t.attributes, d.doc);
  std::vector<Entry> e;
  switch (d.kind) {
    case Kind::record:
      t.shape = d.fields.empty() ? NamedType::Shape::unit_record : NamedType::Shape::record;
      t.fields = describe_fields(*this, d);
      if (d.default_all)
        e.push_back({"default", std::nullopt});
      add_rule(e, "rename_all", d.rename_all);
      if (d.deny_unknown)
        e.push_back({"deny_unknown_fields", std::nullopt});
      break;
    case Kind::enumeration:
      t.shape = NamedType::Shape::enumeration;
      for (std::size_t i = 0; i < d.declared.size(); ++i) {
        Variant v;
        v.name = d.declared[i];
        v.doc = d.variant_opts[i].doc;
        add_doc(v.attributes, v.doc);
        if (!d.variant_opts[i].rename.empty())
          add_encoding(v.attributes, {{"rename", std::string(d.variant_opts[i].rename)}});
        t.variants.push_back(std::move(v));
      }
      add_rule(e, "rename_all", d.rename_all);
      break;
    case Kind::union_:
      t.shape = NamedType::Shape::enumeration;
      for (const auto& vd : d.variants) {
        Variant v;
        v.name = vd.declared;
        v.doc = vd.doc;
        add_doc(v.attributes, v.doc);
        std::vector<Entry> ve;
        if (!vd.opts.rename.empty())
          ve.push_back({"rename", std::string(vd.opts.rename)});
        if (vd.shape == detail::VariantShape::newtype) {
          v.shape = Variant::Shape::unnamed;
          Field f;
          f.type = field_type(vd.type(), Prim::none);
          v.fields.push_back(std::move(f));
        } else {
          const TypeDesc& rec = vd.type();
          v.shape = rec.fields.empty() ? Variant::Shape::unit : Variant::Shape::named;
          v.fields = describe_fields(*this, rec);
          if (rec.rename_all != d.rename_all_fields)
            add_rule(ve, "rename_all", rec.rename_all);
          if (rec.default_all)
            ve.push_back({"default", std::nullopt});
          if (rec.deny_unknown && !d.deny_unknown)
            ve.push_back({"deny_unknown_fields", std::nullopt});
        }
        add_encoding(v.attributes, std::move(ve));
        t.variants.push_back(std::move(v));
      }
      e.push_back({"tag", d.tag});
      if (!d.content.empty())
        e.push_back({"content", d.content});
      add_rule(e, "rename_all", d.rename_all);
      add_rule(e, "rename_all_fields", d.rename_all_fields);
      if (d.deny_unknown)
        e.push_back({"deny_unknown_fields", std::nullopt});
      break;
    case Kind::custom: {
      t.shape = NamedType::Shape::newtype;
      Field f;
      f.type.primitive = d.binding;
      if (!d.deserialize_with.empty())
        add_encoding(f.attributes, {{"deserialize_with", d.deserialize_with}});
      t.fields.push_back(std::move(f));
      if (d.transparent)
        e.push_back({"transparent", std::nullopt});
      break;
    }
    default:
      break;
  }
  add_encoding(t.attributes, std::move(e));
  return t;
}

std::vector<const NamedType*> Collection::types() const {
  std::vector<const NamedType*> out;
  for (const auto* d : order_) {
    const auto& slot = slots_.at(d);
    if (slot)
      out.push_back(&*slot);
  }
  return out;
}

const NamedType* Collection::find(std::string_view id) const {
  for (const auto* t : types())
    if (t->id() == id)
      return t;
  return nullptr;
}

std::string wire_key(const NamedType& owner, const Variant* variant, const Field& field) {
  if (const Entry* r = find_entry(field.attributes, "rename"); r && r->value)
    return *r->value;
  base::CaseRule rule = base::CaseRule::none;
  if (variant) {
    rule = rule_entry(variant->attributes, "rename_all");
    if (rule == base::CaseRule::none)
      rule = rule_entry(owner.attributes, "rename_all_fields");
  } else {
    rule = rule_entry(owner.attributes, "rename_all");
  }
  return base::rename_field(field.name, rule);
}

std::string wire_variant(const NamedType& owner, const Variant& variant) {
  if (const Entry* r = find_entry(variant.attributes, "rename"); r && r->value)
    return *r->value;
  return base::rename_variant(variant.name, rule_entry(owner.attributes, "rename_all"));
}

std::string event_name(std::string_view type_name) {
  return base::snake_to_kebab(base::camel_to_snake(type_name));
}

// --- export as JSON ------------------------------------------------------------------------------

namespace {

boost::json::value attrs_json(const std::vector<Attribute>& attrs) {
  boost::json::array a;
  for (const auto& at : attrs) {
    boost::json::array entries;
    for (const auto& e : at.entries) {
      boost::json::object o;
      o["name"] = e.name;
      if (e.value)
        o["value"] = *e.value;
      else
        o["value"] = nullptr;
      entries.push_back(std::move(o));
    }
    a.push_back(boost::json::object{{"path", at.path}, {"entries", std::move(entries)}});
  }
  return a;
}

boost::json::value deprecation_json(const std::optional<Deprecation>& d) {
  if (!d)
    return nullptr;
  boost::json::object o;
  if (d->note)
    o["note"] = *d->note;
  else
    o["note"] = nullptr;
  return o;
}

boost::json::value type_json(const FieldType& t) {
  boost::json::object o;
  switch (t.kind) {
    case FieldType::Kind::primitive:
      o["primitive"] = static_cast<int>(t.primitive);
      break;
    case FieldType::Kind::nullable:
      o["nullable"] = type_json(t.inner.at(0));
      break;
    case FieldType::Kind::list:
      o["list"] = type_json(t.inner.at(0));
      break;
    case FieldType::Kind::reference:
      o["reference"] = t.reference;
      if (t.inline_use)
        o["inline"] = true;
      break;
    case FieldType::Kind::any:
      o["any"] = nullptr;
      break;
  }
  return o;
}

boost::json::value fields_json(const std::vector<Field>& fields) {
  boost::json::array a;
  for (const auto& f : fields) {
    a.push_back(boost::json::object{{"name", f.name},
                                    {"doc", f.doc},
                                    {"deprecation", deprecation_json(f.deprecation)},
                                    {"attributes", attrs_json(f.attributes)},
                                    {"type", type_json(f.type)},
                                    {"optional", f.optional},
                                    {"flatten", f.flatten}});
  }
  return a;
}

std::string_view shape_name(NamedType::Shape s) {
  switch (s) {
    case NamedType::Shape::record:
      return "record";
    case NamedType::Shape::unit_record:
      return "unit";
    case NamedType::Shape::enumeration:
      return "enum";
    case NamedType::Shape::newtype:
      return "newtype";
  }
  return "";
}

std::string_view variant_shape_name(Variant::Shape s) {
  switch (s) {
    case Variant::Shape::unit:
      return "unit";
    case Variant::Shape::named:
      return "named";
    case Variant::Shape::unnamed:
      return "unnamed";
  }
  return "";
}

}  // namespace

std::string export_json(const Collection& c) {
  boost::json::array types;
  for (const NamedType* t : c.types()) {
    boost::json::object shape{{"kind", shape_name(t->shape)}};
    if (t->shape == NamedType::Shape::enumeration) {
      boost::json::array variants;
      for (const auto& v : t->variants) {
        variants.push_back(boost::json::object{{"name", v.name},
                                               {"doc", v.doc},
                                               {"deprecation", deprecation_json(v.deprecation)},
                                               {"attributes", attrs_json(v.attributes)},
                                               {"shape", variant_shape_name(v.shape)},
                                               {"fields", fields_json(v.fields)}});
      }
      shape["variants"] = std::move(variants);
    } else if (t->shape != NamedType::Shape::unit_record) {
      shape["fields"] = fields_json(t->fields);
    }
    boost::json::array generics;
    for (const auto& g : t->generics)
      generics.push_back(boost::json::string(g));
    types.push_back(boost::json::object{{"id", t->id()},
                                        {"name", t->name},
                                        {"doc", t->doc},
                                        {"deprecation", deprecation_json(t->deprecation)},
                                        {"module_path", t->module_path},
                                        {"generics", std::move(generics)},
                                        {"shape", std::move(shape)},
                                        {"attributes", attrs_json(t->attributes)}});
  }
  return write_pretty_sorted(boost::json::object{{"types", std::move(types)}}) + "\n";
}

// --- export as TypeScript declarations -----------------------------------------------------------

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty())
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

std::string ts_key(std::string_view k) {
  if (is_identifier(k))
    return std::string(k);
  std::string out;
  append_string(out, k);
  return out;
}

std::string ts_literal(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

std::string ts_type(const Collection& c, const FieldType& t, bool& uses_json) {
  switch (t.kind) {
    case FieldType::Kind::primitive:
      switch (t.primitive) {
        case Prim::i64:
        case Prim::i128:
        case Prim::u64:
        case Prim::u128:
          return "bigint";
        case Prim::boolean:
          return "boolean";
        case Prim::character:
        case Prim::string:
          return "string";
        default:
          return "number";
      }
    case FieldType::Kind::nullable:
      return ts_type(c, t.inner.at(0), uses_json) + " | null";
    case FieldType::Kind::list: {
      std::string inner = ts_type(c, t.inner.at(0), uses_json);
      if (inner.find(' ') != std::string::npos)
        inner = "(" + inner + ")";
      return inner + "[]";
    }
    case FieldType::Kind::reference: {
      const NamedType* r = c.find(t.reference);
      return r ? r->name : t.reference;
    }
    case FieldType::Kind::any:
      uses_json = true;
      return "JsonValue";
  }
  return "unknown";
}

bool may_be_absent(const NamedType& owner, const Variant* v, const Field& f) {
  if (find_entry(f.attributes, "default") || find_entry(f.attributes, "skip_serializing_if"))
    return true;
  if (v)
    return find_entry(v->attributes, "default") != nullptr;
  return find_entry(owner.attributes, "default") != nullptr;
}

void ts_members(const Collection& c, const NamedType& t, const Variant* v, std::string& out,
                bool& uses_json) {
  for (const auto& f : v ? v->fields : t.fields) {
    out += "; ";
    out += ts_key(wire_key(t, v, f));
    if (may_be_absent(t, v, f))
      out += "?";
    out += ": ";
    out += ts_type(c, f.type, uses_json);
  }
}

void ts_doc(std::string& out, std::string_view doc) {
  if (doc.empty())
    return;
  out += "/**\n";
  for (const auto& line : split_lines(doc))
    out += " *" + line + "\n";
  out += " */\n";
}

}  // namespace

std::string export_typescript(const Collection& c) {
  std::string body;
  bool uses_json = false;
  for (const NamedType* t : c.types()) {
    ts_doc(body, t->doc);
    body += "export type " + t->name + " = ";
    switch (t->shape) {
      case NamedType::Shape::unit_record:
        body += "null";
        break;
      case NamedType::Shape::newtype:
        body += ts_type(c, t->fields.at(0).type, uses_json);
        break;
      case NamedType::Shape::record: {
        std::string members;
        ts_members(c, *t, nullptr, members, uses_json);
        body += "{ " + members.substr(2) + " }";
        break;
      }
      case NamedType::Shape::enumeration: {
        const Entry* tag = find_entry(t->attributes, "tag");
        const Entry* content = find_entry(t->attributes, "content");
        std::string alternatives;
        for (const auto& v : t->variants) {
          if (!alternatives.empty())
            alternatives += " | ";
          const std::string name = ts_literal(wire_variant(*t, v));
          if (!tag) {  // a unit enumeration
            alternatives += name;
            continue;
          }
          std::string members = "; " + ts_key(*tag->value) + ": " + name;
          if (content && v.shape != Variant::Shape::unit) {
            std::string inner;
            if (v.shape == Variant::Shape::unnamed) {
              inner = ts_type(c, v.fields.at(0).type, uses_json);
            } else {
              std::string m;
              ts_members(c, *t, &v, m, uses_json);
              inner = "{ " + m.substr(2) + " }";
            }
            members += "; " + ts_key(*content->value) + ": " + inner;
          } else if (v.shape == Variant::Shape::named) {
            ts_members(c, *t, &v, members, uses_json);
          }
          alternatives += "{ " + members.substr(2) + " }";
        }
        body += alternatives.empty() ? "never" : alternatives;
        break;
      }
    }
    body += ";\n\n";
  }
  std::string out = "// Generated from the shell's type metadata. Do not edit.\n\n";
  if (uses_json)
    out +=
        "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue "
        "};\n\n";
  out += body;
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n')
    out.pop_back();
  return out;
}

}  // namespace wire::meta
