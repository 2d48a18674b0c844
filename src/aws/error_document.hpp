// A whole GetObject answer (a 200) that may be an S3 error document sent where the object was
// asked for, as some services and proxies answer; shared by the downloads and the previews.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::aws {

// The largest answer looked at as a possible error document.
inline constexpr std::size_t kErrorDocumentBound = 65'536;

// application/xml or text/xml, parameters and case aside.
bool is_xml_type(const std::optional<std::string>& type);
// The text of <name>...</name> in a small document, none when absent.
std::optional<std::string> element_text(std::string_view doc, std::string_view name);
// The service's error code when `doc` is an S3 error document (its root <Error>), else none.
std::optional<std::string> error_document_code(std::string_view doc);
// Whether a HeadObject answer shows the object has `length` bytes under `etag`.
bool head_confirms(const s3::S3Result<s3::ObjectHeaders>& head, std::uint64_t length,
                   const std::optional<std::string>& etag);

// For a whole answer whose bytes are `doc` (all of it, at most kErrorDocumentBound bytes, of an
// XML media type): integrity "The server answered with an error document instead of the object."
// with its code and message as detail when it is an error document and `confirms` (a HeadObject
// check, called only then) does not show it is the object (an XML file that looks like one).
std::optional<core::AppError> error_document_failure(std::string_view doc, const std::function<bool()>& confirms);

}  // namespace ostrel::aws
