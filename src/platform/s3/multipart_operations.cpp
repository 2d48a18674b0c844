// Multipart uploads: creation, parts (uploaded or copied), completion and abort.
#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

namespace {

// "ChecksumCRC32" and the like: the element of S3's documents that holds one algorithm's value.
std::string checksum_element_name(ChecksumAlgorithm a) { return std::string("Checksum") + checksum_algorithm_name(a); }

// Looks up one element for each algorithm in kChecksumAlgorithms, so an algorithm added to that
// list is read here and written by complete_multipart_upload without further changes. Only the
// values are filled in; the checksum type stays unset for the caller, because only the completion
// answer is read for one.
Checksums checksum_elements(const pugi::xml_node& root) {
  Checksums c;
  for (const ChecksumAlgorithm a : kChecksumAlgorithms) c.of(a) = child_text(root, checksum_element_name(a).c_str());
  return c;
}

}  // namespace

// Starts an upload. The upload id read from the answer ties the later calls together: upload_part,
// upload_part_copy, complete_multipart_upload and abort_multipart_upload each take it. Content
// headers, metadata, tags, storage class and encryption are given here, as the completion request
// sends none of them.
S3Result<CreateMultipartUploadResponse> S3Client::create_multipart_upload(
    const CreateMultipartUploadRequest& r, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("POST", r.bucket, r.key);
  op.query.emplace_back("uploads", "");
  add_content(op.headers, r.content);
  add_meta(op.headers, r.metadata);
  set_opt(op.headers, "x-amz-website-redirect-location", r.website_redirect_location);
  set_opt(op.headers, "x-amz-storage-class", r.storage_class);
  set_opt(op.headers, "x-amz-tagging", r.tagging);
  add_sse(op.headers, r.sse);
  set_opt(op.headers, "x-amz-checksum-algorithm", r.checksum_algorithm);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  // The algorithm comes back in a header rather than in the XML document, so it is read here and
  // carried into the callback by reference.
  auto algo = hdr(resp->headers, "x-amz-checksum-algorithm");
  return parse_doc<CreateMultipartUploadResponse>(
      *resp, "upload", "InitiateMultipartUploadResult", [&](pugi::xml_node root) -> S3Result<CreateMultipartUploadResponse> {
        CreateMultipartUploadResponse out;
        out.upload_id = child_text(root, "UploadId");
        out.bucket = child_text(root, "Bucket");
        out.key = child_text(root, "Key");
        out.checksum_algorithm = algo;
        return out;
      });
}

// Sends one part with PUT. With a checksum algorithm named, the body is read for its checksum
// before the request starts, since the value travels in a header ahead of the data; this relies on
// RequestBody being able to produce its bytes again.
S3Result<UploadPartResponse> S3Client::upload_part(const UploadPartRequest& r,
                                                   std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id}}));
  // Part numbers start at 1, so 0 and negative numbers fail before anything is sent. Only the
  // lower end is checked here; the service judges the upper one.
  if (r.part_number < 1)
    return std::unexpected(construction_failure("the part number must be at least 1"));
  // The body is dereferenced for the checksum below, so a null one is refused. put_object differs:
  // there a null body means an empty object.
  if (!r.body) return std::unexpected(construction_failure("the part has no body"));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("PUT", r.bucket, r.key);
  op.query.emplace_back("partNumber", std::to_string(r.part_number));
  op.query.emplace_back("uploadId", r.upload_id);
  op.body = r.body;
  if (r.checksum_algorithm) {
    auto a = checksum_algorithm_from_name(*r.checksum_algorithm);
    if (!a) return std::unexpected(construction_failure("unsupported checksum algorithm"));
    auto sum = body_checksum(*op.body, *a);
    if (!sum) return std::unexpected(sum.error());
    op.headers.set(std::string(checksum_header_name(*a)), *sum);
  }
  op.bound = Bound::body;
  // Counts the request among the transfer parts' slots, so many parallel parts do not use up the
  // 32 slots that other requests to the endpoint share.
  op.transfer_part = true;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  UploadPartResponse out;
  // The caller has to keep this ETag with its part number, as complete_multipart_upload lists both
  // for each part.
  out.etag = hdr(resp->headers, "etag");
  out.checksums = read_checksums(resp->headers);
  return out;
}

S3Result<UploadPartCopyResponse> S3Client::upload_part_copy(const UploadPartCopyRequest& r,
                                                            std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id},
                    {"source bucket name", &r.source_bucket}, {"source key", &r.source_key}}));
  if (r.part_number < 1)
    return std::unexpected(construction_failure("the part number must be at least 1"));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("PUT", r.bucket, r.key);
  // S3 can send the 200 status before a long copy has finished and then report a failure in the
  // body, so the status alone does not prove success.
  op.error_in_200 = true;
  op.query.emplace_back("partNumber", std::to_string(r.part_number));
  op.query.emplace_back("uploadId", r.upload_id);
  op.headers.set("x-amz-copy-source",
                 copy_source_header(r.source_bucket, r.source_key, r.source_version_id));
  // Without a range the whole source object becomes the part. The if-match condition lets a caller
  // copying several ranges make sure they all come from the same source data.
  set_opt(op.headers, "x-amz-copy-source-range", r.copy_source_range);
  set_opt(op.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  op.bound = Bound::long_running;
  op.transfer_part = true;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<UploadPartCopyResponse>(
      *resp, "copy part result", "CopyPartResult", [](pugi::xml_node root) -> S3Result<UploadPartCopyResponse> {
        UploadPartCopyResponse out;
        // A copied part's ETag arrives in the XML document, where upload_part finds it in a
        // header.
        out.etag = child_text(root, "ETag");
        if (auto d = child_text(root, "LastModified")) out.last_modified = parse_iso8601(*d);
        out.checksums = checksum_elements(root);
        return out;
      });
}

// Joins the parts into one object. They are written in the order of r.parts with no sorting, and
// S3 expects ascending part numbers, so the caller must order them. For part 2 with ETag abc and
// no checksums the loop adds <Part><ETag>abc</ETag><PartNumber>2</PartNumber></Part>.
S3Result<CompleteMultipartUploadResponse> S3Client::complete_multipart_upload(
    const CompleteMultipartUploadRequest& r, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id}}));
  const Runner run{*this, *impl_};
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& p : r.parts) {
    body += "<Part>";
    // An absent value writes no element at all, rather than an empty one. Values are escaped
    // because ETags usually contain double quotes.
    auto el = [&](const char* n, const std::optional<std::string>& v) {
      if (v) body += std::string("<") + n + ">" + xml_escape(*v) + "</" + n + ">";
    };
    // The temporary name lives until the end of the full expression, so its c_str() stays valid
    // throughout the call to el.
    for (const ChecksumAlgorithm a : kChecksumAlgorithms) el(checksum_element_name(a).c_str(), p.checksums.of(a));
    el("ETag", p.etag);
    body += "<PartNumber>" + std::to_string(p.part_number) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Op op = Op::on_object("POST", r.bucket, r.key);
  op.error_in_200 = true;
  op.query.emplace_back("uploadId", r.upload_id);
  // No Content-Type: a service may take it for the object's, which the creation has set.
  op.body = memory_body(std::move(body));
  op.bound = Bound::long_running;
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  auto vid = hdr(resp->headers, "x-amz-version-id");
  return parse_doc<CompleteMultipartUploadResponse>(
      *resp, "completion result", "CompleteMultipartUploadResult",
      [&](pugi::xml_node root) -> S3Result<CompleteMultipartUploadResponse> {
        CompleteMultipartUploadResponse out;
        out.location = child_text(root, "Location");
        out.bucket = child_text(root, "Bucket");
        out.key = child_text(root, "Key");
        out.etag = child_text(root, "ETag");
        out.version_id = vid;
        out.checksums = checksum_elements(root);
        // checksum_elements reads only the algorithm values, so the type is added separately.
        out.checksums.type = child_text(root, "ChecksumType");
        return out;
      });
}

// Gives up the upload. Success carries no data, so the answer's body is not looked at.
S3Result<void> S3Client::abort_multipart_upload(const AbortMultipartUploadRequest& r,
                                                std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}, {"upload id", &r.upload_id}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_object("DELETE", r.bucket, r.key);
  op.query.emplace_back("uploadId", r.upload_id);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

}  // namespace ostrel::s3
