// Argument records that several commands share.
#pragma once

#include <string>
#include <vector>

#include "platform/base/uuid.hpp"

namespace ostrel::commands {

// One stored thing named by its id (a profile, a transfer, a favorite).
struct IdArgs {
  Uuid id;
  template <class F>
  void fields(F& f) {
    f("id", id);
  }
};

// One object of a connection's bucket.
struct ObjectArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
  }
};

// Local paths bound for a prefix of a connection's bucket.
struct PathsToPrefixArgs {
  Uuid profile_id;
  std::string bucket;
  std::string prefix;
  std::vector<std::string> paths;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("prefix", prefix);
    f("paths", paths);
  }
};

}  // namespace ostrel::commands
