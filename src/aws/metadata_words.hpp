// User metadata values on the wire: HTTP header values are ASCII, so a value with any other
// character travels as RFC 2047 encoded words ("=?UTF-8?B?...?="), the form S3 itself decodes
// on the way in and answers on the way out.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrel::aws {

// The header value for one metadata value: printable ASCII byte for byte, anything else as
// encoded words of whole UTF-8 characters (each word at most 75 characters, separated by a space).
std::string encode_metadata_value(std::string_view value);

// A value read back: a text made only of encoded words (UTF-8, or ISO-8859-1 / US-ASCII, in the
// B or Q encoding, separated by white space) is decoded; anything else, or a decoding that is not
// valid UTF-8, is kept as it came.
std::string decode_metadata_value(std::string_view value);

std::map<std::string, std::string> encode_metadata(const std::map<std::string, std::string>& metadata);
std::map<std::string, std::string> decode_metadata(const std::map<std::string, std::string>& metadata);

}  // namespace ostrel::aws
