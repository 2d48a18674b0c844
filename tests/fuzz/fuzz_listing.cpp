// The listing reader (a ListObjectsV2 answer's body) on arbitrary bytes. Promises checked: it
// never crashes, a page it answers never holds a text cut at a NUL or a NUL at all, and its keys
// hold no "&" the input did not escape (so no reference the parser kept as sent).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/s3/client.hpp"

namespace {

// How many "&" the input can have given a text: its escaped ampersands ("&amp;", "&#38;",
// "&#x26;") and every "&" after a "<![CDATA[" that no "]]>" has closed yet (counting one inside
// a comment or an attribute too only makes the bound looser).
std::size_t escaped_ampersands(std::string_view in) {
  std::size_t n = 0;
  bool cdata = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in.compare(i, 9, "<![CDATA[") == 0) cdata = true;
    if (in.compare(i, 3, "]]>") == 0) cdata = false;
    if (in[i] != '&') continue;
    if (cdata || in.compare(i, 5, "&amp;") == 0) {
      ++n;
      continue;
    }
    if (in.compare(i, 2, "&#") != 0) continue;
    std::size_t j = i + 2;
    const bool hex = j < in.size() && in[j] == 'x';
    if (hex) ++j;
    std::uint32_t v = 0;
    for (; j < in.size() && v < 0x100; ++j) {
      const char c = in[j];
      if (c >= '0' && c <= '9') v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(c - '0');
      else if (hex && c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F') v = v * 16 + static_cast<std::uint32_t>(c - 'A' + 10);
      else break;
    }
    if (v == 0x26 && j < in.size() && in[j] == ';') ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto page = ostrel::s3::read_object_list(body);
  if (!page) {
    OSTREL_FUZZ_CHECK(page.error().kind == ostrel::s3::FailureKind::response ||
                      page.error().kind == ostrel::s3::FailureKind::service);
    return 0;
  }
  std::size_t ampersands = 0;
  for (const auto& o : page->contents) {
    if (o.key) OSTREL_FUZZ_CHECK(o.key->find('\0') == std::string::npos);
    if (o.etag) OSTREL_FUZZ_CHECK(o.etag->find('\0') == std::string::npos);
    if (o.key) ampersands += static_cast<std::size_t>(std::count(o.key->begin(), o.key->end(), '&'));
  }
  OSTREL_FUZZ_CHECK(ampersands <= escaped_ampersands(body));
  for (const auto& p : page->common_prefixes) OSTREL_FUZZ_CHECK(p.find('\0') == std::string::npos);
  if (page->next_continuation_token) OSTREL_FUZZ_CHECK(page->next_continuation_token->find('\0') == std::string::npos);
  return 0;
}

namespace ostrel::fuzz {

std::vector<std::string> seeds() {
  return {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bk</Name><Prefix>a/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys><Delimiter>/</Delimiter>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
      "<Contents><Key>a/b&amp;c.txt</Key><LastModified>2024-03-05T14:07:09.000Z</LastModified>"
      "<ETag>&quot;e1&quot;</ETag><Size>5</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>a/ctl&#x1;&#9;</Key><Size>0</Size></Contents>"
      "<CommonPrefixes><Prefix>a/p/</Prefix></CommonPrefixes></ListBucketResult>",
      "<ListBucketResult><Contents><Key><![CDATA[x&#0;y]]></Key><Size>-1</Size></Contents><!-- c --></ListBucketResult>",
      "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>",
      "<Error><Code>SlowDown</Code></Error>",
      "<ListBucketResult><Contents><Key> </Key><Size>99999999999999999999</Size></Contents></ListBucketResult>",
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY e \"x\">]><ListBucketResult><Contents><Key>a&e;</Key>"
      "</Contents><?pi &x; ?></ListBucketResult>",
      "<ListBucketResult><Z a=\"<!--\"/><Contents><Key>k&xxe;</Key></Contents><Z b=\"-->\"/></ListBucketResult>",
      "<ListBucketResult><Contents><Key>a&x y;b&#38;c&#x26;d&xxe</Key></Contents></ListBucketResult>",
  };
}

std::vector<std::string> dictionary() {
  return {"<ListBucketResult>", "</ListBucketResult>", "<Contents>", "</Contents>", "<Key>", "</Key>",
          "<Size>", "</Size>", "<CommonPrefixes>", "<Prefix>", "</Prefix>", "<IsTruncated>true</IsTruncated>",
          "<NextContinuationToken>", "<![CDATA[", "]]>", "<!--", "-->", "&#0;", "&#x0;", "&#xD800;", "&#x110000;",
          "&#1;", "&amp;", "&lt;", "&quot;", "&#", ";", "<?xml version=\"1.0\"?>", "<Error>", "<Code>",
          "<ErrorResponse>", "xmlns=\"x\"", "<LastModified>", "2024-03-05T14:07:09Z", "<ETag>",
          "<!DOCTYPE", "<!ENTITY", "&lol9;", "&apos;", "<?pi", "?>", "&xxe;", "&x y;", "&", "&#38;",
          "&#x26;", "<Z a=\"", "\"/>", "'", "<![CDATA[&]]>"};
}

}  // namespace ostrel::fuzz
