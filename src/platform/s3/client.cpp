/*
 * Sets up a client and signs URLs for later use. Creation checks credentials and endpoint before
 * building anything, so a bad configuration yields a failure and no client; presigning then works
 * from the stored configuration and endpoint, without the transport.
 */
#include "platform/s3/client.hpp"

#include "platform/s3/request_engine.hpp"

namespace ostrel::s3 {

S3Result<std::shared_ptr<S3Client>> S3Client::create(ClientConfig cfg) {
  if (!cfg.credentials)
    return std::unexpected(construction_failure("no credentials provider is configured"));
  auto ep = resolve_endpoint(cfg);
  if (!ep) return std::unexpected(ep.error());
  // A supplied transport's own option decides: transport.allow_http = true does not help if
  // cfg.http was built with false.
  if (ep->scheme == "http")
    cfg.transport.allow_http =
        cfg.transport.allow_http || (cfg.http && cfg.http->options().allow_http);
  if (ep->scheme == "http" &&
      !(cfg.http ? cfg.http->options().allow_http : cfg.transport.allow_http))
    return std::unexpected(construction_failure("plain HTTP endpoints are not allowed"));
  std::shared_ptr<S3Client> c(new S3Client());
  c->impl_ = std::make_shared<Impl>();
  c->impl_->http = cfg.http ? cfg.http : std::make_shared<HttpClient>(cfg.transport);
  c->ep_ = *ep;
  // Moved last because the lines above still read cfg; a transport built there is held by impl_,
  // and cfg_.http stays null.
  c->cfg_ = std::move(cfg);
  return c;
}

S3Result<PresignedRequest> S3Client::presign(const PresignRequest& r, std::stop_token st) const {
  TRY_VOID(require({{"bucket name", &r.bucket}, {"key", &r.key}}));
  if (r.method != "GET" && r.method != "PUT")
    return std::unexpected(construction_failure("only GET and PUT requests can be presigned"));
  auto creds = cfg_.credentials->provide(st);
  if (!creds) return std::unexpected(credentials_failure(creds.error()));
  std::string url = object_url(ep_, cfg_.force_path_style, r.bucket, r.key, "");
  Headers h;
  // A content type given with GET is dropped; for PUT it is signed and also returned, since the
  // sender must repeat it.
  if (r.method == "PUT" && r.content_type && !r.content_type->empty())
    h.set("Content-Type", *r.content_type);
  SigningParams sp;
  sp.region = cfg_.region;
  sp.service = "s3";
  sp.time = r.start;
  auto signed_url = presign_url(r.method, url, h, *creds, sp, r.expires_secs);
  if (!signed_url) return std::unexpected(signed_url.error());
  return PresignedRequest{r.method, std::move(*signed_url), std::move(h)};
}

}  // namespace ostrel::s3
