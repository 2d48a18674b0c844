/*
 * Builds the failures raised without an answer from the service, and renders or classifies any
 * failure from its fields.
 */
#include "platform/s3/error.hpp"

namespace ostrel::s3 {

std::string Failure::display() const {
  std::string out = text;
  std::string_view last = text;
  for (const auto& c : causes) {
    // Compares with the previous text only: text "a" with causes "a", "b", "a" gives "a: b: a".
    if (c.text == last) continue;
    out += ": ";
    out += c.text;
    last = c.text;
  }
  return out;
}

bool timed_out_after_sending(const Failure& f) noexcept {
  // A connect timeout is excluded because the request never left.
  return f.kind == FailureKind::timeout ||
         (f.kind == FailureKind::dispatch && f.connector == ConnectorErrorKind::timeout && !f.connect_timeout);
}

Failure construction_failure(std::string text, std::vector<Cause> causes) {
  Failure f;
  f.kind = FailureKind::construction;
  f.text = std::move(text);
  f.causes = std::move(causes);
  return f;
}

Failure credentials_failure(const CredentialsError& e) {
  Failure f;
  f.kind = FailureKind::construction;
  f.text = "failed to load credentials";
  // The provider's own error goes first and alone carries the kind; its underlying texts follow in
  // order.
  f.causes.push_back({e.text, e.kind});
  for (const auto& c : e.causes) f.causes.push_back({c, std::nullopt});
  return f;
}

Failure cancelled_failure() {
  Failure f;
  f.kind = FailureKind::dispatch;
  f.connector = ConnectorErrorKind::user;
  f.cancelled = true;
  f.text = "dispatch failure";
  f.causes.push_back({"the request was cancelled", std::nullopt});
  return f;
}

}  // namespace ostrel::s3
