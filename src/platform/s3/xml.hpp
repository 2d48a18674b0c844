// Small helpers over pugixml for S3 answers, and the date formats S3 uses.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "platform/base/time.hpp"
#include "platform/s3/client.hpp"

namespace ostrel::s3 {

// Parses an S3 XML document, keeping whitespace-only texts (a key may be " ") and line ends as
// sent; character references are decoded, also for control characters XML 1.0 does not allow.
// A document with a NUL byte or a reference to U+0000, a surrogate or a value above U+10FFFF is
// not read at all (false): such a text could only be shortened or broken. Nor is one with a
// declaration (DOCTYPE, ENTITY...), a reference to an entity other than the five predefined
// ones, a "&" that starts no well-formed reference, a raw "<" in an attribute value or markup that
// does not end: nothing is expanded, and such a reference would stay in the text as sent.
bool parse_xml(pugi::xml_document& doc, std::string_view text);
// parse_xml over `text` itself, without a copy: the document points into `text`, which it
// alters, and which must outlive it.
bool parse_xml_in_place(pugi::xml_document& doc, std::string& text);
// The text of the first child element `name`, none when there is no such child.
std::optional<std::string> child_text(const pugi::xml_node& n, const char* name);
std::optional<bool> child_bool(const pugi::xml_node& n, const char* name);
std::optional<std::int64_t> child_int(const pugi::xml_node& n, const char* name);
// Escapes text for an XML element body.
std::string xml_escape(std::string_view s);

// S3 dates. A date outside the years 1677 to 2262 reads as none, never as another date.
// "2024-03-05T14:07:09.123Z" (fraction and zone suffix optional; the lenient RFC 3339 forms).
std::optional<Instant> parse_iso8601(std::string_view s);
// "Tue, 05 Mar 2024 14:07:09 GMT" (also the ISO form, as some services send it).
std::optional<Instant> parse_http_date(std::string_view s);

}  // namespace ostrel::s3
