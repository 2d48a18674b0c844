/*
 * Replaces an object's content headers and user metadata by copying the object onto itself, and
 * converts the update between JSON and its struct. A command call is decoded by the codec at the
 * end, which fills the struct through the small readers near the top; the update is then
 * validated, copied and followed by a fresh read of the object. The table of header names and
 * header_field share one index order, on which both the decoding and the positional array form
 * depend.
 */
#include "commands/browse_metadata.hpp"

#include <array>

#include "commands/browse_common.hpp"
#include "commands/browse_objects.hpp"
#include "transfers/control.hpp"

namespace ostrel::commands {

using storage::TransferSettings;

using core::json_type_phrase;
using core::Result;

using aws::copy_object_server_side;
using aws::CopyRequest;
using aws::describe_object;
using aws::MetadataUpdate;
using aws::ObjectDetails;
using aws::ObjectRef;
using aws::S3Handle;
using aws::validate_user_metadata;


namespace {

// The position of a name is its index in header_field and in the array form of the update, so
// reordering this list changes what callers' arrays mean.
constexpr std::array<const char*, 5> kHeaderFields = {"contentType", "cacheControl", "contentDisposition",
                                                      "contentEncoding", "contentLanguage"};

// Index 4 and anything above it give contentLanguage; callers keep i below kHeaderFields.size().
std::optional<std::string>* header_field(MetadataUpdate& u, std::size_t i) {
  switch (i) {
    case 0: return &u.contentType;
    case 1: return &u.cacheControl;
    case 2: return &u.contentDisposition;
    case 3: return &u.contentEncoding;
    default: return &u.contentLanguage;
  }
}

std::expected<void, std::string> read_header(const Json& v, const char* key, std::optional<std::string>& out) {
  // Null leaves the field unset, just as a missing key does, while an empty string is stored as a
  // value.
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) + ", expected a string at `" + key + "`");
  }
  out = v.get<std::string>();
  return {};
}

// Unlike a header, the metadata may not be null: it is either left out or an object. On a wrong
// value the entries read so far stay in `out`, and the callers then discard the whole update.
std::expected<void, std::string> read_metadata(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) {
    return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) + ", expected a map at `metadata`");
  }
  for (const auto& [k, val] : v.items()) {
    if (!val.is_string()) {
      return std::unexpected("invalid type: " + std::string(json_type_phrase(val)) + ", expected a string at `metadata`");
    }
    out[k] = val.get<std::string>();
  }
  return {};
}

}  // namespace

std::uint64_t metadata_copy_part_size(std::uint64_t part_size_mib) {
  const std::uint64_t bytes = part_size_mib * 1'048'576ull;
  // A setting of 16 gives 16,777,216 bytes and is raised to 67,108,864; a setting of 128 gives
  // 134,217,728 and is kept.
  return bytes < kMinMetadataCopyPartSize ? kMinMetadataCopyPartSize : bytes;
}

Result<ObjectDetails> update_metadata_with(const S3Handle& handle, const std::string& bucket, const std::string& key,
                                           const MetadataUpdate& update, std::uint64_t part_size) {
  // Validation comes first so that a refused update sends no copy request.
  TRY_VOID(validate_user_metadata(update));
  CopyRequest req;
  // Source and destination name the same object through the same handle; what changes is carried
  // by req.update.
  req.source = ObjectRef{handle, bucket, key};
  req.destination = ObjectRef{handle, bucket, key};
  req.update = update;
  req.cancel = CancelToken();  // an edit that has started runs to its end
  req.partSize = part_size;
  req.partConcurrency = kMetadataCopyPartConcurrency;
  TRY(copy_object_server_side(req));
  // The answer comes from a new read, not from the update that was sent. If this read fails the
  // caller gets an error although the copy is already done, so an error does not prove the object
  // unchanged.
  return describe_object(handle, bucket, key);
}

namespace {

struct UpdateObjectMetadataArgs {
  Uuid profile_id;
  std::string bucket;
  std::string key;
  MetadataUpdate update;
  template <class F>
  void fields(F& f) {
    f("profileId", profile_id);
    f("bucket", bucket);
    f("key", key);
    f("update", update);
  }
};

}  // namespace

void register_metadata_commands(CommandTable& table) {
  table.add<UpdateObjectMetadataArgs>("update_object_metadata", object_details_shape(),
                                      [](AppState& state, const UpdateObjectMetadataArgs& a) -> CommandOutcome {
    S3Handle handle = TRY(handle_for_bucket(state, a.profile_id, a.bucket));
    // The part size follows the current transfer settings; when the state has no transfers object,
    // the defaults of a fresh TransferSettings are used.
    const std::uint64_t part_mib =
        state.transfers ? state.transfers->current_settings().part_size_mib : TransferSettings{}.part_size_mib;
    ObjectDetails details =
        TRY(update_metadata_with(handle, a.bucket, a.key, a.update, metadata_copy_part_size(part_mib)));
    return json_answer(object_details_json(details));
  });
}

}  // namespace ostrel::commands

namespace ostrel {

using core::json_type_phrase;
using aws::MetadataUpdate;
using commands::header_field;
using commands::kHeaderFields;
using commands::read_header;
using commands::read_metadata;

}  // namespace ostrel

std::expected<ostrel::aws::MetadataUpdate, std::string> ostrel::JsonCodec<ostrel::aws::MetadataUpdate>::read(const Json& v) {
  MetadataUpdate u;
  if (v.is_object()) {
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) {
      auto it = v.find(kHeaderFields[i]);
      if (it == v.end()) continue;
      // The index picks both the name for the error text and the field to fill, which keeps the
      // two together.
      auto r = read_header(*it, kHeaderFields[i], *header_field(u, i));
      if (!r) return std::unexpected(r.error());
    }
    if (auto it = v.find("metadata"); it != v.end()) {
      auto r = read_metadata(*it, u.metadata);
      if (!r) return std::unexpected(r.error());
    }
    // An object with none of the known keys is accepted too and gives an update with no headers
    // and empty metadata.
    return u;
  }
  if (v.is_array()) {
    // The length is checked before any indexing, so v[0] to v[4] exist below. Five values leave
    // the metadata empty, six fill it, and four or seven are refused.
    if (v.size() < 5 || v.size() > 6) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct MetadataUpdate with 6 elements");
    }
    for (std::size_t i = 0; i < kHeaderFields.size(); ++i) {
      auto r = read_header(v[i], kHeaderFields[i], *header_field(u, i));
      if (!r) return std::unexpected(r.error());
    }
    if (v.size() == 6) {
      auto r = read_metadata(v[5], u.metadata);
      if (!r) return std::unexpected(r.error());
    }
    return u;
  }
  return std::unexpected("invalid type: " + std::string(json_type_phrase(v)) + ", expected struct MetadataUpdate");
}

ostrel::Json ostrel::JsonShape<ostrel::aws::MetadataUpdate>::shape() {
  // The object form; the array form lists the same values in this order.
  Json fields = Json::object();
  // Both optional and nullable, because read treats a missing key and a null alike.
  for (const char* name : kHeaderFields) fields[name] = shape::optional(shape::nullable("string"));
  fields["metadata"] = shape::optional(shape::map("string"));
  Json r = shape::record("MetadataUpdate", {});
  r["fields"] = std::move(fields);
  return r;
}

// Writes the object form only, with all six keys present even when a header is unset or the
// metadata is empty.
ostrel::Json ostrel::JsonCodec<ostrel::aws::MetadataUpdate>::write(const MetadataUpdate& u) {
  Json out = Json::object();
  out["contentType"] = json_write(u.contentType);
  out["cacheControl"] = json_write(u.cacheControl);
  out["contentDisposition"] = json_write(u.contentDisposition);
  out["contentEncoding"] = json_write(u.contentEncoding);
  out["contentLanguage"] = json_write(u.contentLanguage);
  Json meta = Json::object();
  for (const auto& [k, val] : u.metadata) meta[k] = val;
  out["metadata"] = std::move(meta);
  return out;
}
