#include "platform/shell/window_state.hpp"

#include <glib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/json_text.hpp"
#include "platform/base/regular_file.hpp"

namespace ostrel::shell {
namespace {

using Json = nlohmann::ordered_json;

// The file's object; an empty one when it cannot be read or is no object.
Json read_document(const std::filesystem::path& file) {
  RegularFileText read;
  read_regular_file(file, kMaxWindowStateBytes, read);
  if (read.outcome != RegularFileText::Outcome::read) return Json::object();
  auto doc = parse_json_text<Json>(read.text, JsonTextOptions{.max_depth = 32});
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

}  // namespace

std::optional<WindowState> read_window_state(const std::filesystem::path& file, std::string_view label) {
  const Json doc = read_document(file);
  auto it = doc.find(std::string(label));
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  const Json& w = *it;
  auto geti = [&](const char* k, int def) { return w.contains(k) && w[k].is_number_integer() ? w[k].get<int>() : def; };
  auto getb = [&](const char* k, bool def) { return w.contains(k) && w[k].is_boolean() ? w[k].get<bool>() : def; };
  WindowState s;
  s.width = geti("width", 0);
  s.height = geti("height", 0);
  s.has_position = w.contains("x") && w.contains("y");
  s.x = geti("x", 0);
  s.y = geti("y", 0);
  s.maximized = getb("maximized", false);
  s.fullscreen = getb("fullscreen", false);
  s.visible = getb("visible", true);
  s.decorated = getb("decorated", true);
  return s;
}

void write_window_state(const std::filesystem::path& file, std::string_view label, const WindowState& s) {
  Json doc = read_document(file);
  doc[std::string(label)] = Json{{"width", s.width},         {"height", s.height},       {"x", s.x},
                                 {"y", s.y},                 {"maximized", s.maximized}, {"visible", s.visible},
                                 {"decorated", s.decorated}, {"fullscreen", s.fullscreen}};
  g_mkdir_with_parents(file.parent_path().c_str(), 0700);
  const std::string text = doc.dump();
  g_file_set_contents(file.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace ostrel::shell
