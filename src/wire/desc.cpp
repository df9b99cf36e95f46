// Completion of the type descriptions: wire names, error texts and the checks that a declaration is
// consistent. Runs once per type.

#include <boost/json/value.hpp>

#include "base/panic.hpp"
#include "wire/detail/desc.hpp"
#include "wire/json.hpp"

namespace wire::detail {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

std::string with_elements(std::string_view prefix, std::size_t n) {
  std::string s(prefix);
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

void check_unique(const std::vector<std::string>& names, std::string_view type) {
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i + 1; j < names.size(); ++j)
      if (names[i] == names[j])
        base::panic("wire type " + std::string(type) + " declares `" + names[i] + "` twice");
}

void name_fields(TypeDesc& d, base::CaseRule rule, const Record* opts) {
  d.keys.clear();
  for (FieldDesc& f : d.fields) {
    if (opts) {
      for (std::size_t i = 0; i < opts->option_count; ++i)
        if (opts->options[i].first == f.declared)
          f.opts = opts->options[i].second;
    }
    f.renamed = !f.opts.rename.empty();
    f.key = f.renamed ? std::string(f.opts.rename) : base::rename_field(f.declared, rule);
    f.key_json = quoted(f.key) + ":";
    f.doc = std::string(f.opts.doc);
    if (f.opts.skip_if_none && f.t->kind != Kind::optional)
      base::panic("wire field `" + f.declared + "` of " + d.name + " skips none but is not optional");
    d.keys.push_back(f.key);
  }
  check_unique(d.keys, d.name);
}

}  // namespace

const TypeDesc& builtin(Kind k) {
  static const auto table = [] {
    std::array<TypeDesc, static_cast<std::size_t>(Kind::any) + 1> t{};
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i].kind = static_cast<Kind>(i);
    return t;
  }();
  return table[static_cast<std::size_t>(k)];
}

void finish_record(TypeDesc& d, const Record& tr) {
  d.name = tr.name;
  d.module = tr.module;
  d.doc = tr.doc;
  d.rename_all = tr.rename_all;
  d.deny_unknown = tr.deny_unknown_fields;
  d.default_all = tr.default_all;
  d.short_array_names_position = tr.short_array_names_position;
  name_fields(d, tr.rename_all, &tr);
  d.expected = (d.fields.empty() ? "unit struct " : "struct ") + d.name;
  d.expected_len = with_elements("struct " + d.name, d.fields.size());
}

void finish_variant_record(TypeDesc& d, const Union& u, std::size_t index, const Record* fo) {
  d.is_variant = true;
  d.name = std::string(u.name) + "::" + std::string(u.variant_names[index]);
  d.rename_all = fo && fo->rename_all != base::CaseRule::none ? fo->rename_all : u.rename_all_fields;
  d.deny_unknown = u.deny_unknown_fields || (fo && fo->deny_unknown_fields);
  d.default_all = fo && fo->default_all;
  d.doc = fo ? std::string(fo->doc) : std::string();
  name_fields(d, d.rename_all, fo);
  d.expected = "struct variant " + d.name;
  d.expected_len = with_elements(d.expected, d.fields.size());
}

void finish_enum(TypeDesc& d, const Enum& tr) {
  d.name = tr.name;
  d.module = tr.module;
  d.doc = tr.doc;
  d.rename_all = tr.rename_all;
  d.variant_opts.assign(d.declared.size(), VariantOpts{});
  for (std::size_t v = 0; v < d.declared.size(); ++v) {
    for (std::size_t i = 0; i < tr.option_count; ++i)
      if (tr.options[i].first == d.declared[v])
        d.variant_opts[v] = tr.options[i].second;
    const auto& o = d.variant_opts[v];
    d.names.push_back(!o.rename.empty() ? std::string(o.rename)
                                        : base::rename_variant(d.declared[v], tr.rename_all));
    d.names_json.push_back(quoted(d.names.back()));
  }
  check_unique(d.names, d.name);
  d.expected = "enum " + d.name;
}

void finish_union(TypeDesc& d, const Union& tr) {
  d.name = tr.name;
  d.module = tr.module;
  d.doc = tr.doc;
  d.rename_all = tr.rename_all;
  d.rename_all_fields = tr.rename_all_fields;
  d.deny_unknown = tr.deny_unknown_fields;
  d.tag = tr.tag;
  d.content = tr.content;
  d.tag_json = quoted(d.tag) + ":";
  d.content_json = quoted(d.content) + ":";
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    VariantDesc& v = d.variants[i];
    v.declared = tr.variant_names[i];
    v.opts = tr.variant_opts[i];
    v.doc = std::string(v.opts.doc);
    v.key =
        !v.opts.rename.empty() ? std::string(v.opts.rename) : base::rename_variant(v.declared, tr.rename_all);
    v.key_json = quoted(v.key);
    d.names.push_back(v.key);
    d.declared.push_back(v.declared);
  }
  check_unique(d.names, d.name);
  d.expected = (d.content.empty() ? "internally tagged enum " : "adjacently tagged enum ") + d.name;
}

void finish_custom(TypeDesc& d) {
  d.expected = d.name;
}

}  // namespace wire::detail
