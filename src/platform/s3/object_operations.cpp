// Object operations: HEAD, GET (a streamed, checked body), PUT, DELETE, copies and tags.
#include <charconv>

#include "platform/base/ascii.hpp"
#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

namespace {

// Validates a complete 200 body against its full-object checksum while it streams.
class ObjectBodyImpl final : public ObjectBody {
 public:
  // Members are initialized in their declaration order, so s_ must stay declared before headers_,
  // which is parsed from it; the parameter s is already moved from by then. A null h means that
  // only the length is checked, and expected is then not used.
  ObjectBodyImpl(std::unique_ptr<BodyStream> s, std::unique_ptr<Hasher> h, std::string expected)
      : s_(std::move(s)),
        h_(std::move(h)),
        expected_(std::move(expected)),
        headers_(parse_object_headers(s_->headers())) {}
  const ObjectHeaders& headers() const noexcept override { return headers_; }
  int status() const noexcept override { return s_->status(); }
  // Passes chunks through while counting and hashing them. The checks run only when the stream
  // reports its end, so a consumer has already received all the data when a mismatch is reported:
  // it must not treat the data as good until next answers the empty optional.
  S3Result<std::optional<std::string_view>> next(std::stop_token stop) override {
    auto r = s_->next(stop);
    if (!r) return r;
    if (*r) {
      received_ += (*r)->size();
      if (h_) h_->update(**r);
      return r;
    }
    if (auto end = check_end(); !end) return std::unexpected(std::move(end).error());
    return r;
  }

  // Does the same accounting as next for data pushed to a sink. Both share received_ and h_, so a
  // body begun with next may be finished with drain. When the sink answers false, the stream's own
  // failure is returned and the end checks are skipped.
  S3Result<void> drain(std::stop_token stop, const std::function<bool(std::string_view)>& sink) override {
    const std::function<bool(std::string_view)> counted = [&](std::string_view chunk) {
      received_ += chunk.size();
      if (h_) h_->update(chunk);
      return sink(chunk);
    };
    if (auto r = s_->drain(stop, counted); !r) return r;
    return check_end();
  }

 private:
  // At the body's end: the announced length and the full-object checksum.
  S3Result<void> check_end() {
    // Without an announced length this check is skipped. For a 206 the announced length is that of
    // the range, so partial bodies are checked too: 1,000 bytes announced and 900 received is a
    // failure.
    if (headers_.content_length &&
        received_ != static_cast<std::uint64_t>(*headers_.content_length)) {
      Failure f;
      f.kind = FailureKind::stream;
      f.text = "the response body ended early";
      return std::unexpected(f);
    }
    if (h_) {
      // The digest is compared as base64 text, the form in which the header carries it. The hasher
      // is dropped once finished, so a later call at the end compares the length only.
      auto got = h_->finish_base64();
      h_.reset();
      if (got != expected_) {
        Failure f;
        f.kind = FailureKind::stream;
        f.text = "checksum mismatch";
        f.causes.push_back({"the object's data did not match its stored checksum", std::nullopt});
        return std::unexpected(f);
      }
    }
    return {};
  }

  std::unique_ptr<BodyStream> s_;
  std::unique_ptr<Hasher> h_;
  std::string expected_;
  ObjectHeaders headers_;
  std::uint64_t received_ = 0;
};

// Parsing stops at the first character that is not a digit, so "bytes=100-199" gives 100. A suffix
// range such as "bytes=-500" gives none, because from_chars accepts no minus sign for an unsigned
// type; a number too large for 64 bits gives none as well.
std::optional<std::uint64_t> range_start(std::string_view range) {
  // "bytes=N-" or "bytes=N-M"
  if (range.substr(0, 6) != "bytes=") return std::nullopt;
  range.remove_prefix(6);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(range.data(), range.data() + range.size(), v);
  if (ec != std::errc() || p == range.data()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> content_range_start(std::string_view cr) {
  // "bytes N-M/T"
  auto sp = cr.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  cr.remove_prefix(sp + 1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), v);
  if (ec != std::errc() || p == cr.data()) return std::nullopt;
  return v;
}

}  // namespace

// A HEAD answer has no body, so the whole result comes from its headers. Checksums are asked for
// when the request says so, whereas get_object follows the client's configuration.
S3Result<ObjectHeaders> S3Client::head_object(const HeadObjectRequest& r,
                                              std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("HEAD", r.bucket, r.key);
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  if (r.checksum_mode) op.headers.set("x-amz-checksum-mode", "ENABLED");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_object_headers(resp->headers);
}

// Answers once the headers have arrived; the data is pulled later through the returned body, which
// owns the stream and with it the transfer's slot. Failures while reading the data therefore come
// from the body's next or drain, not from this call.
S3Result<std::unique_ptr<ObjectBody>> S3Client::get_object(const GetObjectRequest& r,
                                                           std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("GET", r.bucket, r.key);
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  set_opt(op.headers, "Range", r.range);
  set_opt(op.headers, "If-Match", r.if_match);
  bool validate = cfg_.response_checksum == ChecksumMode::when_supported;
  if (validate) op.headers.set("x-amz-checksum-mode", "ENABLED");
  op.transfer_part = r.transfer_part;
  auto s = run.open(op, st);
  if (!s) return std::unexpected(s.error());
  int status = (*s)->status();
  // This refers to headers held by the stream, so it is usable only while the stream lives. What
  // has to outlast it, such as the failure's headers and the expected checksum, is copied.
  const Headers& h = (*s)->headers();
  if (r.range) {
    // A 206 is accepted only when both starts are known and equal. For "bytes=100-" an answer of
    // "bytes 100-199/5000" passes and "bytes 0-199/5000" is refused; otherwise a caller resuming
    // at byte 100 would store the wrong data there. A suffix range has no known start, so its 206
    // is refused as well.
    auto want = range_start(*r.range);
    auto cr = h.get("content-range");
    auto got = cr ? content_range_start(*cr) : std::nullopt;
    // A 200 is the whole object (the range was ignored); the caller sees it by status().
    bool ok = status == 206 ? (want && got && *want == *got) : status == 200;
    // Returning from here destroys the stream, which aborts the transfer and releases its slot.
    if (!ok) {
      Failure f;
      f.kind = FailureKind::response;
      f.status = status;
      f.headers = h;
      f.text = "unhandled response";
      f.causes.push_back({"the answer does not start at the requested byte", std::nullopt});
      return std::unexpected(f);
    }
  }
  std::unique_ptr<Hasher> hasher;
  std::string expected;
  // The stored checksum covers the whole object, so the bytes of a 206 could not match it and are
  // checked by length only.
  if (validate && status == 200) {
    auto type = h.get("x-amz-checksum-type");
    // A composite checksum is computed from the checksums of the parts, so hashing the object's
    // bytes would not reproduce it. A missing type does not rule validation out; the value's form
    // decides below.
    if (!type || !ascii_iequals(*type, "COMPOSITE")) {
      // The first algorithm in this order with a usable value wins, so the body is hashed once
      // even when several checksums are present.
      for (auto a : {ChecksumAlgorithm::crc64nvme, ChecksumAlgorithm::crc32,
                     ChecksumAlgorithm::crc32c, ChecksumAlgorithm::sha1,
                     ChecksumAlgorithm::sha256}) {
        auto v = h.get(checksum_header_name(a));
        // A value ending in a dash and a part count, such as "...==-3", is composite. Standard
        // base64 has no dash, so a full-object value is never skipped by this test.
        if (v && v->find('-') == std::string_view::npos) {
          hasher = make_hasher(a);
          expected = std::string(*v);
          break;
        }
      }
    }
  }
  return std::unique_ptr<ObjectBody>(
      std::make_unique<ObjectBodyImpl>(std::move(*s), std::move(hasher), expected));
}

// Uploads an object in one request. A body that is not held in memory, or is larger than 8 MiB,
// gets the body bound; one of exactly 8 MiB in memory still keeps the default.
S3Result<PutObjectResponse> S3Client::put_object(const PutObjectRequest& r,
                                                 std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("PUT", r.bucket, r.key);
  // A null body becomes an empty one, so the checksum and memory() calls below have an object to
  // work on and a zero-byte object is stored.
  op.body = r.body ? r.body : memory_body({});
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  add_sse(op.headers, r.sse);
  set_opt(op.headers, "Content-MD5", r.content_md5);
  if (cfg_.request_checksum == ChecksumMode::when_supported) {
    // The checksum is sent as a header, so the body is read for it before the request starts; a
    // read failure ends the call with nothing sent.
    auto sum = body_checksum(*op.body, ChecksumAlgorithm::crc32);
    if (!sum) return std::unexpected(sum.error());
    op.headers.set("x-amz-checksum-crc32", *sum);
  }
  // Small in-memory bodies (folder markers) are answers; file bodies stream.
  if (auto m = op.body->memory(); !m || m->size() > (8u << 20)) op.bound = Bound::body;
  op.transfer_part = r.transfer_part;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  PutObjectResponse out;
  out.etag = hdr(resp->headers, "etag");
  out.version_id = hdr(resp->headers, "x-amz-version-id");
  out.checksums = read_checksums(resp->headers);
  return out;
}

// Without a version id, S3 puts a delete marker on top in a versioned bucket; with one, that
// version itself is removed.
S3Result<void> S3Client::delete_object(const DeleteObjectRequest& r, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("DELETE", r.bucket, r.key);
  if (r.version_id) op.query.emplace_back("versionId", *r.version_id);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

// Deletes up to 1,000 keys in one request. A successful result does not mean that every key is
// gone: refusals are listed key by key in errors, which the caller has to look at.
S3Result<DeleteObjectsResponse> S3Client::delete_objects(const DeleteObjectsRequest& r,
                                                         std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}}));
  if (r.objects.empty() || r.objects.size() > 1000)
    return std::unexpected(construction_failure("a delete request takes 1 to 1000 keys"));
  // One empty key refuses the whole batch before anything is sent, so no other key of it is
  // deleted.
  for (const auto& o : r.objects)
    if (o.key.empty()) return std::unexpected(construction_failure("the request has an empty key"));
  const Runner run{*this, *impl_};
  std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& o : r.objects) {
    body += "<Object><Key>" + xml_escape(o.key) + "</Key>";
    if (o.version_id) body += "<VersionId>" + xml_escape(*o.version_id) + "</VersionId>";
    body += "</Object>";
  }
  // In quiet mode the service reports failures only, so an empty deleted list is then normal.
  if (r.quiet) body += "<Quiet>true</Quiet>";
  body += "</Delete>";
  Op op = Op::on_bucket("POST", r.bucket);
  op.query.emplace_back("delete", "");
  // The digest must be taken before the body is moved into memory_body below, and over exactly the
  // bytes that are sent.
  op.headers.set("Content-MD5", md5_base64(body));
  op.headers.set("Content-Type", "application/xml");
  op.body = memory_body(std::move(body));
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  // A blank answer, for example just "\r\n", counts as a result with nothing to report; parse_doc
  // would find no DeleteResult root in it.
  if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) return DeleteObjectsResponse{};
  return parse_doc<DeleteObjectsResponse>(
      *resp, "delete result", "DeleteResult", [](pugi::xml_node root) -> S3Result<DeleteObjectsResponse> {
        DeleteObjectsResponse out;
        for (auto d : root.children("Deleted"))
          out.deleted.push_back({child_text(d, "Key"), child_text(d, "VersionId")});
        for (auto e : root.children("Error"))
          out.errors.push_back({child_text(e, "Key"), child_text(e, "VersionId"),
                                child_text(e, "Code"), child_text(e, "Message")});
        return out;
      });
}

// Copies on the server side, so no object data passes through this client. S3 keeps the source's
// metadata and tags unless the matching directive says REPLACE, so new values in content, metadata
// or tagging need it to take effect.
S3Result<CopyObjectResponse> S3Client::copy_object(const CopyObjectRequest& r,
                                                   std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key},
                    {"source bucket name", &r.source_bucket}, {"source key", &r.source_key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("PUT", r.bucket, r.key);
  // A copy can fail after its 200 status was sent, with the error in the body.
  op.error_in_200 = true;
  op.headers.set("x-amz-copy-source",
                 copy_source_header(r.source_bucket, r.source_key, r.source_version_id));
  set_opt(op.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  set_opt(op.headers, "x-amz-metadata-directive", r.metadata_directive);
  set_opt(op.headers, "x-amz-tagging-directive", r.tagging_directive);
  set_opt(op.headers, "x-amz-tagging", r.tagging);
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-website-redirect-location", r.website_redirect_location);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  add_sse(op.headers, r.sse);
  op.bound = Bound::long_running;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  // The new version's id is given only in a header, so it is carried into the callback that reads
  // the rest from the document.
  auto vid = hdr(resp->headers, "x-amz-version-id");
  return parse_doc<CopyObjectResponse>(*resp, "copy result", "CopyObjectResult",
                                       [&](pugi::xml_node root) -> S3Result<CopyObjectResponse> {
                                         CopyObjectResponse out;
                                         out.etag = child_text(root, "ETag");
                                         if (auto d = child_text(root, "LastModified"))
                                           out.last_modified = parse_iso8601(*d);
                                         out.version_id = vid;
                                         return out;
                                       });
}

S3Result<GetObjectTaggingResponse> S3Client::get_object_tagging(const std::string& bucket,
                                                                const std::string& key,
                                                                std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}, {"key", &key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("GET", bucket, key);
  op.query.emplace_back("tagging", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<GetObjectTaggingResponse>(
      *resp, "tag set", "Tagging", [](pugi::xml_node root) -> S3Result<GetObjectTaggingResponse> {
        GetObjectTaggingResponse out;
        // A missing TagSet yields a null node whose children form an empty range, so an object
        // without tags gives an empty list. A tag without a Value element gets an empty value
        // instead of being dropped.
        for (auto t : root.child("TagSet").children("Tag"))
          out.tags.push_back(
              {child_text(t, "Key").value_or(""), child_text(t, "Value").value_or("")});
        return out;
      });
}

}  // namespace ostrel::s3
