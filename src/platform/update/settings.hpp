// The updater settings of the shell configuration (plain values, no dependencies).
#pragma once

#include <string>
#include <vector>

namespace ostrel::update {

struct Settings {
  std::vector<std::string> endpoints;  // one https URL of the release manifest
  std::string pubkey;                  // base64 of a minisign public-key file (152 characters)
  bool require_signed_version = true;  // the signature must name the manifest's version
  std::string windows_install_mode = "passive";  // no effect on Linux
};

}  // namespace ostrel::update
