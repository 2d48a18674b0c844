/*
 * Recognises an S3 error document that came in place of an object and turns it into an integrity
 * error. error_document_failure extracts the code, lets the caller's check overrule the suspicion,
 * and only then builds the error from the document's code and message. Tags are found by plain
 * text search, not by an XML parser, so only the exact spelling without attributes matches.
 */
#include "aws/error_document.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace ostrel::aws {

bool is_xml_type(const std::optional<std::string>& type) {
  if (!type) return false;
  std::string t = type->substr(0, type->find(';'));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t == "application/xml" || t == "text/xml";
}

std::optional<std::string> element_text(std::string_view doc, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto from = doc.find(open);
  if (from == std::string_view::npos) return std::nullopt;
  const auto start = from + open.size();
  // The search starts after the opening tag, so a closing tag that stands earlier in the text is
  // not taken.
  const auto end = doc.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(doc.substr(start, end - start));
}

std::optional<std::string> error_document_code(std::string_view doc) {
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  const auto skip_space = [&] {
    while (!doc.empty() && (doc[0] == ' ' || doc[0] == '\t' || doc[0] == '\r' || doc[0] == '\n')) doc.remove_prefix(1);
  };
  skip_space();
  if (doc.starts_with("<?xml")) {
    const auto end = doc.find("?>");
    if (end == std::string_view::npos) return std::nullopt;
    doc.remove_prefix(end + 2);
    skip_space();
  }
  if (!doc.starts_with("<Error>")) return std::nullopt;
  // An empty string, unlike none, still means an error document: error_document_failure then gives
  // "no error code" as the detail.
  return element_text(doc, "Code").value_or("");
}

bool head_confirms(const s3::S3Result<s3::ObjectHeaders>& head, std::uint64_t length,
                   const std::optional<std::string>& etag) {
  if (!head || !head->content_length || static_cast<std::uint64_t>(*head->content_length) != length) return false;
  // Two missing ETags prove nothing, so both must be present and equal.
  return etag && head->etag && *etag == *head->etag;
}

std::optional<core::AppError> error_document_failure(std::string_view doc, const std::function<bool()>& confirms) {
  auto code = error_document_code(doc);
  if (!code || confirms()) return std::nullopt;
  core::AppError e = core::new_app_error(core::ErrorCode::Integrity,
                                         "The server answered with an error document instead of the object.");
  std::string detail = code->empty() ? std::string("no error code") : *code;
  if (auto message = element_text(doc, "Message")) detail += ": " + *message;
  e.with_detail(detail);
  return e;
}

}  // namespace ostrel::aws
