// Core dumps of the program's own process: a dump holds whatever secrets were in memory.
#pragma once

#include <string_view>

namespace ostrel {

// The environment variable that keeps core dumps on for debugging ("1").
inline constexpr const char* kAllowCoreDumpsVariable = "OSTREL_ALLOW_CORE_DUMPS";

// True when the variable's value asks for core dumps ("1"; anything else, or unset, does not).
bool core_dumps_requested(const char* value) noexcept;

// Turns core dumps of this process off: a core size limit of 0 (no core file) and not dumpable
// (no dump through a pipe handler either, and no other process of the same user may attach to it
// or read its memory). Programs it starts get the limit but not the flag (execve resets it).
// Answers false when either step failed.
bool turn_off_core_dumps() noexcept;

}  // namespace ostrel
