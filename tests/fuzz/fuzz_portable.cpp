// The portable file reader (a plain profiles file as read for an import) on arbitrary bytes.
// Promises checked: it never crashes, and a document it accepts is written again and read back
// with the same profiles, groups and favourites.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "profiles/import_file.hpp"

// Takes the bytes through read, write and read again, then compares the two parsed documents, not
// the input with the written text. The first read may therefore normalise or drop things, as long
// as the written form loses nothing more on the second read. Both reads pass no second argument
// value, and a broken promise aborts instead of returning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = ostrel::profiles::read_import_file(std::span<const std::uint8_t>(data, size), std::nullopt);
  // Most mutated inputs are no document, so a refusal is a normal answer and ends the run with
  // nothing more to check.
  if (!parsed) return 0;
  const std::string written = ostrel::profiles::write_pretty_document(parsed->document);
  auto again = ostrel::profiles::read_import_file(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()),
      std::nullopt);
  // Must stay ahead of the comparisons, which read through the result and need it to hold a
  // document.
  OSTREL_FUZZ_CHECK(again);
  OSTREL_FUZZ_CHECK(again->document.profiles == parsed->document.profiles);
  OSTREL_FUZZ_CHECK(again->document.groups == parsed->document.groups);
  OSTREL_FUZZ_CHECK(again->document.favorites == parsed->document.favorites);
  // The export time has to survive as well; the seeds dated 1600 and 4050 start the mutations from
  // years far from the present.
  OSTREL_FUZZ_CHECK(again->document.exported_at == parsed->document.exported_at);
  return 0;
}

namespace ostrel::fuzz {

// The driver runs each seed unchanged, then mutates it. Together they cover a document with all
// three lists, a profile written as an array instead of an object, and an empty profile list.
std::vector<std::string> seeds() {
  return {
      R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-03-09T10:00:00Z","app":{"name":"Ostrel","version":"0.1.0"},)"
      R"("profiles":[{"id":"6f1c2a4e-8b3d-4c5e-9f10-1a2b3c4d5e6f","name":"P","region":"eu-west-1","endpoint":"https://s3.example.com",)"
      R"("auth":{"type":"static"},"pathStyle":true,"groupId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","color":"#ff0000",)"
      R"("options":{"maxAttempts":3,"connectTimeoutSecs":10,"checksumMode":"auto"},"createdAt":"2024-05-01 10:00:00+02:00"}],)"
      R"("groups":[{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":"G","sortOrder":1}],)"
      R"("favorites":[{"profileId":"6f1c2a4e-8b3d-4c5e-9f10-1a2b3c4d5e6f","bucket":"b","prefix":"a/","label":"x"}]})",
      R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"4050-01-01T00:00:00Z","profiles":[)"
      R"(["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","Q",null,null,["aws-cli-profile","dev"]]]})",
      R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"1600-01-01T00:00:00Z","profiles":[]})",
      // A profile of a group dropped for its blank name.
      R"({"format":"ostrel-profiles","schemaVersion":1,"exportedAt":"2025-03-09T10:00:00Z","profiles":[)"
      R"({"id":"6f1c2a4e-8b3d-4c5e-9f10-1a2b3c4d5e6f","name":"P","auth":{"type":"static"},)"
      R"("groupId":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}],)"
      R"("groups":[{"id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","name":" "}]})",
  };
}

// The driver splices these in whole at random positions, so keys carry their own quotes and colon,
// and some also an opening bracket. The values sit at edges: 18446744073709551616 is one past the
// largest unsigned 64-bit number, and 30 February is a well-formed date that no calendar has.
std::vector<std::string> dictionary() {
  return {"\"format\":\"ostrel-profiles\"", "\"schemaVersion\":1", "\"exportedAt\":", "\"profiles\":[", "\"groups\":[",
          "\"favorites\":[", "\"auth\":{\"type\":\"static\"}", "\"type\":\"assume-role\"", "\"createdAt\":",
          "\"9999-12-31T23:59:59.999999999Z\"", "\"0000-01-01T00:00:00-23:59\"", "\"2024-02-30T00:00:00Z\"",
          "\"6f1c2a4e-8b3d-4c5e-9f10-1a2b3c4d5e6f\"", "null", "true", "1e308", "-1", "18446744073709551616",
          "\"\\u0000\"", "\"\\ud800\"", "[", "]", "{", "}", ",", ":"};
}

}  // namespace ostrel::fuzz
