// A snapshot of the process environment the resolver reads (AWS_* variables, HOME), so that one
// configuration sees one consistent set of values. Tests build one from a map.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::awsconfig {

class Environment {
 public:
  Environment() = default;
  // Every variable of the process whose name starts with "AWS_", plus HOME.
  static Environment process();
  static Environment from_map(std::map<std::string, std::string, std::less<>> vars);

  // The value when the variable is set (possibly empty).
  std::optional<std::string> get(std::string_view name) const;
  // The value when set and not empty.
  std::optional<std::string> non_empty(std::string_view name) const;
  // "true" in any letter case.
  bool is_true(std::string_view name) const;

  // HOME, else the password database's home folder, else an empty path.
  std::filesystem::path home() const;
  // AWS_CONFIG_FILE when set (as given), else ~/.aws/config.
  std::filesystem::path config_file() const;
  // AWS_SHARED_CREDENTIALS_FILE when set (as given), else ~/.aws/credentials.
  std::filesystem::path credentials_file() const;

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  bool from_process_ = false;
};

}  // namespace ostrel::awsconfig
