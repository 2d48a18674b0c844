/*
 * Fills and queries the resolver's private copy of the environment. Variable lookups read that
 * copy, so later changes to the process environment do not reach it, and set and unset change the
 * copy alone. The file paths build on home(), whose fallback depends on which factory made the
 * object.
 */
#include "platform/awsconfig/environment.hpp"

#include <string_view>

#include "platform/base/ascii.hpp"
#include "platform/base/home.hpp"

extern char** environ;

namespace ostrel::awsconfig {

Environment Environment::process() {
  Environment e;
  e.from_process_ = true;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view kv(*p);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    if (name.starts_with("AWS_") || name == "HOME")
      e.vars_.emplace(std::string(name), std::string(kv.substr(eq + 1)));
  }
  return e;
}

Environment Environment::from_map(std::map<std::string, std::string, std::less<>> vars) {
  Environment e;
  e.vars_ = std::move(vars);
  return e;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::non_empty(std::string_view name) const {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool Environment::is_true(std::string_view name) const {
  auto v = get(name);
  return v && ascii_iequals(*v, "true");
}

void Environment::unset(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::filesystem::path Environment::home() const {
  if (auto h = non_empty("HOME")) return *h;
  // A map-built snapshot without HOME gets an empty path, so the real user's folder does not slip
  // into it.
  if (from_process_) return home_folder();
  return {};
}

std::filesystem::path Environment::config_file() const {
  // This uses get rather than non_empty: a variable set to an empty string yields an empty path,
  // not the default file.
  if (auto v = get("AWS_CONFIG_FILE")) return *v;
  return home() / ".aws" / "config";
}

std::filesystem::path Environment::credentials_file() const {
  if (auto v = get("AWS_SHARED_CREDENTIALS_FILE")) return *v;
  return home() / ".aws" / "credentials";
}

}  // namespace ostrel::awsconfig
