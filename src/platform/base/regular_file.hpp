// The bounded reader of small local files that something outside the program may have put in
// place (configuration files, caches, the window state): regular files only, never blocking on a
// FIFO or a device, and never more than a caller's bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace ostrel {

// A file as read by read_regular_file. The text is zeroed when the value is released (some of
// these files hold secrets); read it in place rather than moving it out.
struct RegularFileText {
  enum class Outcome {
    read,         // `text` holds the whole file
    missing,      // no such file (an empty path included)
    not_regular,  // a folder, FIFO, socket or device; `error` is EISDIR for a folder, else 0
    too_large,    // more than the bound, before or while it was read
    failed,       // open or read failed with `error`
  };
  Outcome outcome = Outcome::missing;
  int error = 0;
  std::string text;

  RegularFileText() = default;
  RegularFileText(const RegularFileText&) = delete;
  RegularFileText& operator=(const RegularFileText&) = delete;
  ~RegularFileText();
};

// Regular files only: the file is opened without blocking (a FIFO without a writer or a device
// never stalls the caller) and checked with fstat before a byte is read. Reads at most
// max_bytes + 1 bytes; a buffer outgrown while reading is zeroed before it is released. Blocking
// only as far as reading a regular file blocks.
void read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, RegularFileText& out);

}  // namespace ostrel
