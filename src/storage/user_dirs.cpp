/*
 * Finds the user's Downloads folder by scanning the text of user-dirs.dirs one line at a time.
 * xdg_download_dir picks the configuration folder, reads the file under its size limit and hands
 * what follows each matching key to user_dir_value. A value that function rejects is passed over,
 * so an earlier valid one stands.
 */
#include "storage/user_dirs.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/home.hpp"
#include "platform/base/regular_file.hpp"

namespace ostrel::storage {

namespace {

namespace fs = std::filesystem;

// The value of one line NAME="value" of user-dirs.dirs: "$HOME/..." or an absolute path, with
// backslash escapes inside the quotes.
std::optional<fs::path> user_dir_value(std::string_view value, const fs::path& home) {
  if (value.size() < 2 || value.front() != '"') return std::nullopt;
  value.remove_prefix(1);
  std::string text;
  bool closed = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // The escaped character is taken literally, so \" does not end the value.
    if (c == '\\' && i + 1 < value.size()) {
      text.push_back(value[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text.push_back(c);
    }
  }
  if (!closed) return std::nullopt;
  if (text.starts_with("$HOME")) {
    if (home.empty()) return std::nullopt;
    std::string rest = text.substr(5);
    // Refuses a longer variable name: "$HOMES/a" leaves "S/a".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // The leading slashes had to go first, since joining an absolute path would discard home;
    // "$HOME//a" gives a inside home.
    return rest.empty() ? home : home / rest;
  }
  if (!text.starts_with("/")) return std::nullopt;
  return fs::path(text);
}

void skip_blanks(std::string_view& l) {
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
}

}  // namespace

std::optional<fs::path> xdg_download_dir() {
  const fs::path home = home_folder();
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute()) config = c;
  else if (!home.empty()) config = home / ".config";
  else return std::nullopt;
  RegularFileText file;
  read_regular_file(config / "user-dirs.dirs", kUserDirsMaxBytes, file);
  if (file.outcome != RegularFileText::Outcome::read) return std::nullopt;
  std::optional<fs::path> found;
  std::string_view rest(file.text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    // Without a newline, end + 1 would wrap to 0 and yield the same text again, so the loop would
    // never finish.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    skip_blanks(l);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
    if (!l.starts_with(kKey)) continue;
    l.remove_prefix(kKey.size());
    skip_blanks(l);
    // Also drops longer keys: XDG_DOWNLOAD_DIRS leaves "S" in front.
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    skip_blanks(l);
    // The last valid entry wins, as when the file is read as shell assignments.
    if (auto v = user_dir_value(l, home)) found = std::move(v);
  }
  return found;
}

}  // namespace ostrel::storage
