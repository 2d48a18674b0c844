// The self-update layer: reads the release manifest, downloads a release's package, verifies its
// minisign signature and installs it over the program.
//
// Manifest (JSON, GET from the one configured endpoint; 204 No Content means no release):
//   {"version": "1.2.3", "notes": "...", "pub_date": "2024-03-01T09:05:00Z",
//    "url": "https://...", "signature": "<base64 of a minisign signature file>"}
// `notes` and `pub_date` (RFC 3339) are optional. The package entry {url, signature} is either at
// the top level or under "platforms": {"linux-x86_64": {url, signature}, ...}; a "platforms"
// object is looked up by this build's target only. The package is the program file itself.
//
// Transport: https only, redirects included; TLS verified against the system roots (or the CA file
// the caller names). The manifest request is bounded by `Options::timeout` and its body by
// kMaxManifestBytes; the package download has no overall time limit but fails when no byte arrives
// for `Options::stall_timeout`, and when it passes `Options::max_package_bytes` (its declared
// length, or the bytes received).
//
// Install: the package streams into a temporary file (owner-only) in the program's folder, never
// whole into memory; its signature is verified on that file (see minisign.hpp) before it takes the
// program's place: then it gets the program's permission bits, is synced and renamed over the
// program. Any failure removes the temporary file. The folder must be writable by the user.
//
// Failure texts describe the fault; a failure of the signature itself contains the word
// "signature", every other failure (transport, manifest, layout, version mismatch, install) does
// not. Threads: every call blocks the calling thread; Updater and Release are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/update/minisign.hpp"
#include "platform/update/settings.hpp"

namespace ostrel::update {

// What the caller adds when building an updater.
struct Options {
  std::string current_version;                    // the running version (semantic version)
  std::string target = "linux-x86_64";            // the key of this build under "platforms"
  std::chrono::milliseconds timeout{30000};       // the manifest request
  std::chrono::milliseconds stall_timeout{60000}; // the download: longest wait for a byte
  std::filesystem::path install_path;             // empty: the running program
  std::filesystem::path ca_file;                  // PEM CA certificates to trust; empty: the system roots
  std::uint64_t max_package_bytes = 0;            // 0: kMaxPackageBytes
};

// The largest release manifest read; a larger answer fails the check.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
// The largest package downloaded: the program file is a few tens of megabytes.
inline constexpr std::uint64_t kMaxPackageBytes = 256ull << 20;

// A release the manifest announced, newer than the running version.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as the manifest gave it (RFC 3339)
  std::string url;
  std::string signature;
  // What the download and install use.
  PublicKey key;
  bool require_signed_version = true;
  std::chrono::milliseconds stall_timeout{60000};
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::filesystem::path install_path;
  std::filesystem::path ca_file;
};

// Called per chunk received: its length and the declared total length (Content-Length).
using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Called once the whole package has been received.
using FinishFn = std::function<void()>;

class Updater {
 public:
  // Fails when the settings are unusable (no https endpoint, a public key that cannot be read,
  // a running version that is no semantic version, no program path).
  static std::expected<Updater, std::string> build(const Settings& settings, Options options);

  // Asks the endpoint; nullopt when there is no newer release.
  std::expected<std::optional<Release>, std::string> check() const;

 private:
  Updater() = default;
  std::string endpoint_;
  PublicKey key_;
  bool require_signed_version_ = true;
  Options options_;
};

// Downloads the package, verifies it and installs it over release.install_path.
std::expected<void, std::string> download_and_install(const Release& release, const ChunkFn& on_chunk,
                                                      const FinishFn& on_finish);

// A publication date in the display form "2024-03-01 9:05:00.0 +00:00:00" (the date's own
// offset kept); nullopt when the text is no RFC 3339 date.
std::optional<std::string> release_date_text(std::string_view rfc3339);

// Semantic-version precedence: negative, zero or positive; nullopt when either is no version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The path of the running program.
std::filesystem::path running_program_path();

}  // namespace ostrel::update
