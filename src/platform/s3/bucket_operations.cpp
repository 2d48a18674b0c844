// Bucket operations other than the listings.
#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

S3Result<void> S3Client::create_bucket(const CreateBucketRequest& r, std::stop_token st) const {
  // The name check comes first, so a name it refuses returns an error before any request is built.
  TRY_VOID(require({{"bucket name", &r.bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("PUT", r.bucket);
  // If an earlier attempt created the bucket but its answer was lost, the resent PUT finds the
  // bucket in place and S3 answers with this code.
  op.done_if_resent_answers = "BucketAlreadyOwnedByYou";
  if (r.location_constraint) {
    // The constraint is caller text placed inside XML, so it is escaped; a '<' or '&' in it would
    // otherwise break the document. Without a constraint no body is set here.
    op.body = memory_body(
        "<CreateBucketConfiguration "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
        xml_escape(*r.location_constraint) + "</LocationConstraint></CreateBucketConfiguration>");
    op.headers.set("Content-Type", "application/xml");
  }
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

S3Result<void> S3Client::delete_bucket(const std::string& bucket, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("DELETE", bucket);
  // The mirror case of create_bucket(): when a first DELETE worked but its answer was lost, the
  // resent one finds no bucket.
  op.done_if_resent_answers = "NoSuchBucket";
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

S3Result<HeadBucketResponse> S3Client::head_bucket(const std::string& bucket,
                                                   std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  // A HEAD answer has no body, so everything returned here comes from the response headers.
  Op op = Op::on_bucket("HEAD", bucket);
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  HeadBucketResponse out;
  out.bucket_region = hdr(resp->headers, "x-amz-bucket-region");
  // The full header set is handed over as well, for values that have no field of their own.
  out.headers = resp->headers;
  return out;
}

S3Result<BucketLocationResponse> S3Client::get_bucket_location(const std::string& bucket,
                                                               std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", bucket);
  // The empty-valued "location" parameter selects the subresource; a plain GET on a bucket would
  // list its objects instead. The other configuration reads below pick theirs in the same way.
  op.query.emplace_back("location", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketLocationResponse>(
      *resp, "bucket location", "LocationConstraint", [](pugi::xml_node root) -> S3Result<BucketLocationResponse> {
        BucketLocationResponse out;
        std::string t;
        // The region is the text of the root element itself, not of a child. Text may be split
        // over several nodes, so the pieces are joined; other node types, such as comments, are
        // skipped.
        for (auto c : root.children())
          if (c.type() == pugi::node_pcdata) t += c.value();
        // S3 sends an empty element for buckets in us-east-1, so the field is then left unset
        // rather than holding an empty string.
        if (!t.empty()) out.location_constraint = t;
        return out;
      });
}

S3Result<BucketVersioningResponse> S3Client::get_bucket_versioning(const std::string& bucket,
                                                                   std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", bucket);
  op.query.emplace_back("versioning", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketVersioningResponse>(
      *resp, "versioning configuration", "VersioningConfiguration",
      [](pugi::xml_node root) -> S3Result<BucketVersioningResponse> {
        // A bucket whose versioning was never configured gets a document without a Status element,
        // so a missing status is a normal answer and not an error.
        BucketVersioningResponse out;
        out.status = child_text(root, "Status");
        out.mfa_delete = child_text(root, "MfaDelete");
        return out;
      });
}

S3Result<BucketEncryptionResponse> S3Client::get_bucket_encryption(const std::string& bucket,
                                                                   std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", bucket);
  op.query.emplace_back("encryption", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  return parse_doc<BucketEncryptionResponse>(
      *resp, "encryption configuration", "ServerSideEncryptionConfiguration",
      [](pugi::xml_node root) -> S3Result<BucketEncryptionResponse> {
        BucketEncryptionResponse out;
        // Each Rule element yields one entry in document order, even when it names no default
        // encryption; has_default tells the two kinds apart. An answer without rules gives an
        // empty list.
        for (auto rule : root.children("Rule")) {
          EncryptionRule e;
          auto d = rule.child("ApplyServerSideEncryptionByDefault");
          if (d) {
            e.has_default = true;
            e.sse_algorithm = child_text(d, "SSEAlgorithm");
            e.kms_master_key_id = child_text(d, "KMSMasterKeyID");
          }
          // Read from the rule and not from the default element, because BucketKeyEnabled is a
          // sibling of ApplyServerSideEncryptionByDefault.
          e.bucket_key_enabled = child_bool(rule, "BucketKeyEnabled");
          out.rules.push_back(std::move(e));
        }
        return out;
      });
}

S3Result<ObjectLockConfigurationResponse> S3Client::get_object_lock_configuration(
    const std::string& bucket, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &bucket}}));
  const Runner run{*this, *impl_};
  Op op = Op::on_bucket("GET", bucket);
  op.query.emplace_back("object-lock", "");
  auto resp = run.run(op, st);
  if (!resp) return std::unexpected(resp.error());
  ObjectLockConfigurationResponse out;
  // A body that is empty or only blanks has no root element to parse, so it returns the default
  // response as a success instead of reaching the XML parser.
  if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  return parse_doc<ObjectLockConfigurationResponse>(
      *resp, "object lock configuration", "ObjectLockConfiguration",
      [](pugi::xml_node root) -> S3Result<ObjectLockConfigurationResponse> {
        ObjectLockConfigurationResponse o;
        // Taken from the root element's actual name, so the flag is set only when the document
        // really is a lock configuration.
        o.has_configuration = std::string_view(root.name()) == "ObjectLockConfiguration";
        o.object_lock_enabled = child_text(root, "ObjectLockEnabled");
        return o;
      });
}

}  // namespace ostrel::s3
