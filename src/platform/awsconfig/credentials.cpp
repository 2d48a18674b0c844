/*
 * Implements the credentials providers and the errors they report. A provider answers provide()
 * with credentials or with an error whose kind steers the control flow: ChainProvider goes on to
 * its next source after not_loaded and stops at any other kind. CachingProvider wraps another
 * provider and lets one caller at a time load through it, while further callers wait. The factory
 * functions hand these classes out as shared Provider pointers; make_context builds the HTTP
 * clients that resolvers share, and credentials_from_json reads credentials out of JSON answers.
 */
#include "platform/awsconfig/credentials.hpp"

#include <condition_variable>

#include <nlohmann/json.hpp>

#include "platform/awsconfig/time.hpp"
#include "platform/base/secret.hpp"
#include "platform/base/secret_json.hpp"

namespace ostrel::awsconfig {

namespace {

CredentialsError make_error(CredentialsErrorKind kind, std::string text, std::vector<std::string> causes) {
  CredentialsError e;
  e.kind = kind;
  e.text = std::move(text);
  e.causes = std::move(causes);
  return e;
}

class StaticProvider final : public Provider {
 public:
  StaticProvider(Credentials c, std::string name) : creds_(std::move(c)), name_(std::move(name)) {}
  CredentialsResult provide(std::stop_token) override { return creds_; }
  std::string name() const override { return name_; }

 private:
  Credentials creds_;
  std::string name_;
};

class EnvironmentProvider final : public Provider {
 public:
  explicit EnvironmentProvider(Environment env) : env_(std::move(env)) {}
  std::string name() const override { return "Environment"; }
  CredentialsResult provide(std::stop_token) override {
    auto id = env_.non_empty("AWS_ACCESS_KEY_ID");
    // not_loaded lets a chain try its next source, unlike the error for a missing secret below.
    if (!id) return std::unexpected(not_loaded("environment variable not set: AWS_ACCESS_KEY_ID"));
    auto secret = env_.non_empty("AWS_SECRET_ACCESS_KEY");
    // A key id without its secret is a broken configuration, never a reason to look further.
    if (!secret)
      return std::unexpected(invalid_configuration("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"));
    Credentials c;
    c.access_key_id = *id;
    c.secret_access_key = SecretString(*secret);
    // The plain copy is wiped after SecretString has been built from it; the other way round the
    // wiped text would be stored.
    wipe_string(*secret);
    if (auto token = env_.non_empty("AWS_SESSION_TOKEN")) {
      c.session_token = SecretString(*token);
      wipe_string(*token);
    }
    if (auto exp = env_.non_empty("AWS_CREDENTIAL_EXPIRATION")) {
      auto t = parse_rfc3339(*exp);
      if (!t)
        return std::unexpected(invalid_configuration(
            "AWS_CREDENTIAL_EXPIRATION is not an RFC 3339 date and time"));
      c.expiration = *t;
    }
    return c;
  }

 private:
  Environment env_;
};

class CachingProvider final : public Provider {
 public:
  CachingProvider(std::shared_ptr<Provider> inner, std::function<Clock::time_point()> clock,
                  std::chrono::seconds before)
      : inner_(std::move(inner)), clock_(std::move(clock)), before_(before) {}
  std::string name() const override { return inner_->name(); }

  CredentialsResult provide(std::stop_token stop) override {
    std::unique_lock lock(m_);
    // Loops because a wake-up proves nothing: the load may have failed or brought credentials that
    // are already due for renewal. A waiter that then finds loading_ false becomes the loader
    // itself.
    for (;;) {
      if (cached_ && fresh(*cached_)) return *cached_;
      if (!loading_) break;
      cv_.wait(lock);
    }
    // loading_ is set under the lock, which is then released, so the slow call does not hold m_
    // and other callers can sleep on cv_.
    loading_ = true;
    lock.unlock();
    CredentialsResult r = inner_->provide(stop);
    // Credentials that arrive expired become an error and are not cached. The message reads the
    // expiration before the assignment replaces r.
    if (r && r->expiration && *r->expiration <= now()) {
      r = std::unexpected(provider_failure(
          "the credentials from " + inner_->name() + " have already expired",
          {"they expired at " + format_rfc3339(*r->expiration)}));
    }
    lock.lock();
    loading_ = false;
    // A failure goes back to this caller and is not stored, so the next one tries again.
    if (r) cached_ = *r;
    cv_.notify_all();
    return r;
  }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  // Without an expiration, credentials stay fresh for good. With before_ at 300 seconds and an
  // expiry at 12:00:00, 11:54:59 is still fresh and 11:55:00 is not. Credentials that arrive
  // inside this window are still returned, but the next call loads again.
  bool fresh(const Credentials& c) const {
    return !c.expiration || now() + before_ < *c.expiration;
  }

  std::shared_ptr<Provider> inner_;
  std::function<Clock::time_point()> clock_;
  std::chrono::seconds before_;
  // Guards loading_ and cached_.
  std::mutex m_;
  std::condition_variable cv_;
  bool loading_ = false;
  std::optional<Credentials> cached_;
};

class ChainProvider final : public Provider {
 public:
  ChainProvider(std::string name, std::vector<std::shared_ptr<Provider>> p)
      : name_(std::move(name)), providers_(std::move(p)) {}
  std::string name() const override { return name_; }
  // Asks the providers in order and returns the first success. An error other than not_loaded ends
  // the search, so a broken source is reported and not hidden by a later one. If no source is
  // loaded, or the list is empty, the answer is itself not_loaded, which lets an outer chain carry
  // on after a nested one.
  CredentialsResult provide(std::stop_token stop) override {
    std::vector<std::string> tried;
    for (const auto& p : providers_) {
      auto r = p->provide(stop);
      if (r) return r;
      if (r.error().kind != CredentialsErrorKind::not_loaded) return r;
      tried.push_back(p->name() + ": " + display(r.error()));
    }
    return std::unexpected(not_loaded("no credentials source in the chain provided credentials", tried));
  }

 private:
  std::string name_;
  std::vector<std::shared_ptr<Provider>> providers_;
};

class FunctionProvider final : public Provider {
 public:
  FunctionProvider(std::string name, std::function<CredentialsResult(std::stop_token)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  std::string name() const override { return name_; }
  CredentialsResult provide(std::stop_token stop) override { return fn_(stop); }

 private:
  std::string name_;
  std::function<CredentialsResult(std::stop_token)> fn_;
};


}  // namespace

CredentialsError not_loaded(std::string text, std::vector<std::string> causes) {
  return make_error(CredentialsErrorKind::not_loaded, std::move(text), std::move(causes));
}
CredentialsError invalid_configuration(std::string text, std::vector<std::string> causes) {
  return make_error(CredentialsErrorKind::invalid_configuration, std::move(text), std::move(causes));
}
CredentialsError provider_failure(std::string text, std::vector<std::string> causes) {
  return make_error(CredentialsErrorKind::provider_error, std::move(text), std::move(causes));
}
CredentialsError provider_timed_out(std::string text, std::vector<std::string> causes) {
  return make_error(CredentialsErrorKind::provider_timed_out, std::move(text), std::move(causes));
}

// Puts a new text in front and keeps the kind, so wrapping does not change what a chain does with
// the error. An error "a" with cause "b", wrapped in "c", displays as "c: a: b".
CredentialsError wrap(CredentialsError e, std::string text) {
  e.causes.insert(e.causes.begin(), std::move(e.text));
  e.text = std::move(text);
  return e;
}

std::string display(const CredentialsError& e) {
  std::string out = e.text;
  for (const auto& c : e.causes) {
    out += ": ";
    out += c;
  }
  return out;
}

// Builds two HTTP clients: a general one, and one for metadata with short limits and no CA bundle,
// so that an unreachable endpoint holds up an attempt only briefly. AWS_CA_BUNDLE in env wins over
// the ca_bundle argument.
std::shared_ptr<ResolverContext> make_context(Environment env, std::optional<std::string> ca_bundle) {
  auto ctx = std::make_shared<ResolverContext>();
  s3::TransportOptions opts;
  opts.allow_http = true;  // only endpoints the user configured as http:// are plain
  opts.connect_timeout = std::chrono::seconds(10);
  opts.attempt_timeout = std::chrono::seconds(30);
  if (auto ca = env.non_empty("AWS_CA_BUNDLE")) opts.ca_bundle = *ca;
  else if (ca_bundle) opts.ca_bundle = std::move(ca_bundle);
  ctx->http = std::make_shared<s3::HttpClient>(opts);
  s3::TransportOptions meta;
  meta.allow_http = true;
  meta.connect_timeout = std::chrono::seconds(1);
  meta.attempt_timeout = std::chrono::seconds(5);
  ctx->metadata_http = std::make_shared<s3::HttpClient>(meta);
  // Moved last, because AWS_CA_BUNDLE is read from it above.
  ctx->env = std::move(env);
  return ctx;
}

std::shared_ptr<Provider> static_provider(Credentials creds, std::string name) {
  return std::make_shared<StaticProvider>(std::move(creds), std::move(name));
}

std::shared_ptr<Provider> environment_provider(Environment env) {
  return std::make_shared<EnvironmentProvider>(std::move(env));
}

std::shared_ptr<Provider> caching_provider(std::shared_ptr<Provider> inner,
                                           std::function<Clock::time_point()> clock,
                                           std::chrono::seconds refresh_before) {
  return std::make_shared<CachingProvider>(std::move(inner), std::move(clock), refresh_before);
}

std::shared_ptr<Provider> chain_provider(std::string name, std::vector<std::shared_ptr<Provider>> providers) {
  return std::make_shared<ChainProvider>(std::move(name), std::move(providers));
}

std::shared_ptr<Provider> function_provider(std::string name,
                                            std::function<CredentialsResult(std::stop_token)> fn) {
  return std::make_shared<FunctionProvider>(std::move(name), std::move(fn));
}

CredentialsResult credentials_from_json(std::string_view json_text, std::string_view what) {
  // With exceptions turned off, malformed JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  const std::string src(what);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected(provider_failure("the answer of " + src + " is not a JSON object"));
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Credentials c;
  auto id = text("AccessKeyId");
  auto secret = text("SecretAccessKey");
  if (!id || id->empty() || !secret || secret->empty()) {
    wipe_json_strings(j);
    if (secret) wipe_string(*secret);
    return std::unexpected(
        provider_failure("the answer of " + src + " lacks AccessKeyId or SecretAccessKey"));
  }
  c.access_key_id = *id;
  c.secret_access_key = SecretString(*secret);
  wipe_string(*secret);
  auto token = text("SessionToken");
  // Token is the fallback when SessionToken is missing or not a string; an empty SessionToken does
  // not trigger it and leaves no token.
  if (!token) token = text("Token");
  if (token && !token->empty()) c.session_token = SecretString(*token);
  if (token) wipe_string(*token);
  auto exp = text("Expiration");
  // Reads from j have to come before this, as its strings are wiped here. exp is a separate copy
  // and stays readable.
  wipe_json_strings(j);
  // Without an Expiration the credentials carry none, and CachingProvider then keeps them for
  // good.
  if (exp) {
    auto t = parse_rfc3339(*exp);
    if (!t) return std::unexpected(provider_failure("the Expiration of " + src + " is not an RFC 3339 date and time"));
    c.expiration = *t;
  }
  return c;
}

}  // namespace ostrel::awsconfig
