// The INI dialect of the AWS CLI configuration and credentials files, as this program reads it.
//
// parse_cli_ini never fails: lines it does not understand are skipped. Sections and keys are kept
// in maps ordered by the bytes of their names; a repeated section continues the earlier one and a
// repeated key replaces the earlier value. Keys are lower-cased (ASCII); section names keep their
// case. An indented `name = value` line below a key becomes the entry "key.name" (nested service
// sections such as `s3 =` followed by indented `endpoint_url = ...`).
//
// The credentials file holds secret keys: callers wipe a document with wipe_ini once they are
// done with it (the parser wipes every value it replaces).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrel::awsconfig {

using IniSection = std::map<std::string, std::string, std::less<>>;
using IniDocument = std::map<std::string, IniSection, std::less<>>;

IniDocument parse_cli_ini(std::string_view text);

// Trims Unicode white space, then cuts an inline comment: the first '#' or ';' that is not the
// first character and directly follows a white-space character starts it.
std::string clean_ini_value(std::string_view raw);

// Overwrites every value with zeros, then empties the document (names are not secret).
void wipe_ini(IniDocument& doc) noexcept;
void wipe_ini(IniSection& section) noexcept;

}  // namespace ostrel::awsconfig
