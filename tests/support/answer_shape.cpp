/*
 * Walks a declared type and a JSON value side by side and gathers the mismatches as lines of text
 * instead of stopping at the first. shape_problems owns the list; check appends to it and calls
 * itself for nested types, lengthening the path on the way, so a problem names its spot, as in
 * "answer.items[2].id". A type expression that cannot be understood is reported in the same list.
 */
#include "support/answer_shape.hpp"

#include "platform/base/time.hpp"
#include "platform/base/uuid.hpp"

namespace ostrel::testing {

namespace {

void check(const Json& type, const Json& value, const std::string& path, std::vector<std::string>& out) {
  auto wrong = [&](const std::string& expected) { out.push_back(path + ": " + value.dump() + " is no " + expected); };
  if (type.is_string()) {
    const std::string t = type.get<std::string>();
    if (t == "any") return;
    if (t == "string" && value.is_string()) return;
    if (t == "uuid" && value.is_string() && Uuid::parse(value.get<std::string>())) return;
    if (t == "time" && value.is_string() && parse_rfc3339(value.get<std::string>())) return;
    if (t == "integer" && value.is_number_integer()) return;
    if (t == "number" && value.is_number()) return;
    if (t == "boolean" && value.is_boolean()) return;
    if (t == "null" && value.is_null()) return;
    // Reached both by a value of the wrong kind and by a type name not listed above, so a misspelt
    // name in a declaration fails for every value.
    return wrong(t);
  }
  if (!type.is_object()) return wrong("declared type " + type.dump());
  // The first key found in this order decides how the type is read: nullable, optional, enum,
  // array, map, fields.
  if (auto it = type.find("nullable"); it != type.end()) {
    if (!value.is_null()) check(*it, value, path, out);
    return;
  }
  if (auto it = type.find("optional"); it != type.end()) return check(*it, value, path, out);
  if (auto it = type.find("enum"); it != type.end()) {
    for (const auto& v : *it)
      if (v == value) return;
    return wrong("one of " + it->dump());
  }
  if (auto it = type.find("array"); it != type.end()) {
    if (!value.is_array()) return wrong("array");
    for (std::size_t i = 0; i < value.size(); ++i) check(*it, value[i], path + "[" + std::to_string(i) + "]", out);
    return;
  }
  if (auto it = type.find("map"); it != type.end()) {
    if (!value.is_object()) return wrong("map");
    for (const auto& [k, v] : value.items()) check(*it, v, path + "." + k, out);
    return;
  }
  if (auto it = type.find("fields"); it != type.end()) {
    const std::string name = type.value("record", std::string("record"));
    if (!value.is_object()) return wrong(name);
    for (const auto& [k, t] : it->items()) {
      auto v = value.find(k);
      if (v == value.end()) {
        // A key may be absent only if its own declaration holds "optional". A key present with
        // null is still checked: {"optional":"string"} accepts a missing key but reports null.
        if (!(t.is_object() && t.contains("optional"))) out.push_back(path + "." + k + ": missing from " + name);
        continue;
      }
      check(t, *v, path + "." + k, out);
    }
    // The reverse pass: keys the declaration does not name are problems too, so records are
    // closed.
    for (const auto& [k, v] : value.items())
      if (!it->contains(k)) out.push_back(path + "." + k + ": not a field of " + name);
    return;
  }
  wrong("declared type " + type.dump());
}

}  // namespace

std::vector<std::string> shape_problems(const Json& type, const Json& value, const std::string& path) {
  std::vector<std::string> out;
  check(type, value, path, out);
  return out;
}

}  // namespace ostrel::testing
