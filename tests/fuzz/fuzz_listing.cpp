// The listing reader (a ListObjectsV2 answer's body) on arbitrary bytes. Promises checked: it
// never crashes, and a page it answers never holds a text cut at a NUL or a NUL at all.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/s3/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto page = ostrel::s3::read_object_list(body);
  if (!page) {
    OSTREL_FUZZ_CHECK(page.error().kind == ostrel::s3::FailureKind::response ||
                      page.error().kind == ostrel::s3::FailureKind::service);
    return 0;
  }
  for (const auto& o : page->contents) {
    if (o.key) OSTREL_FUZZ_CHECK(o.key->find('\0') == std::string::npos);
    if (o.etag) OSTREL_FUZZ_CHECK(o.etag->find('\0') == std::string::npos);
  }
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
  };
}

std::vector<std::string> dictionary() {
  return {"<ListBucketResult>", "</ListBucketResult>", "<Contents>", "</Contents>", "<Key>", "</Key>",
          "<Size>", "</Size>", "<CommonPrefixes>", "<Prefix>", "</Prefix>", "<IsTruncated>true</IsTruncated>",
          "<NextContinuationToken>", "<![CDATA[", "]]>", "<!--", "-->", "&#0;", "&#x0;", "&#xD800;", "&#x110000;",
          "&#1;", "&amp;", "&lt;", "&quot;", "&#", ";", "<?xml version=\"1.0\"?>", "<Error>", "<Code>",
          "<ErrorResponse>", "xmlns=\"x\"", "<LastModified>", "2024-03-05T14:07:09Z", "<ETag>",
          "<!DOCTYPE", "<!ENTITY", "&lol9;", "&apos;", "<?pi", "?>"};
}

}  // namespace ostrel::fuzz
