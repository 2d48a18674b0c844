// Non-ASCII user metadata: encoded words on the wire, decoded values in the program, checked
// against both test servers and a value written by the AWS CLI.
#include "aws/metadata_words.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "access_fixture.hpp"
#include "aws/copy.hpp"
#include "aws/objects.hpp"

namespace ostrel::aws {
namespace {

TEST(MetadataWords, EncodeAndDecode) {
  struct Case {
    const char* value;
    const char* wire;
  } cases[] = {
      {"plain text, 100% ASCII", "plain text, 100% ASCII"},
      {"=?not a word", "=?not a word"},
      {"", ""},
      {"caf\xC3\xA9", "=?UTF-8?B?Y2Fmw6k=?="},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "=?UTF-8?B?5pel5pys?="},
      {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_metadata_value(c.value), c.wire) << c.value;
    EXPECT_EQ(decode_metadata_value(c.wire), c.value) << c.wire;
  }

  // Long values become several words of whole characters, each at most 75 characters.
  std::string long_value;
  for (int i = 0; i < 100; ++i) long_value += "\xE2\x82\xAC";  // the euro sign, 3 bytes
  const std::string wire = encode_metadata_value(long_value);
  std::size_t start = 0, words = 0;
  while (start <= wire.size()) {
    auto end = wire.find(' ', start);
    if (end == std::string::npos) end = wire.size();
    const std::string word = wire.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    ++words;
    start = end + 1;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decode_metadata_value(wire), long_value);

  // What servers and other clients answer.
  struct Read {
    const char* wire;
    const char* value;
  } reads[] = {
      {"=?utf-8?b?Y2Fmw6k=?=", "caf\xC3\xA9"},
      {"=?UTF-8?Q?caf=C3=A9_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"=?UTF-8?B?Y2Fm?= =?UTF-8?B?w6k=?=", "caf\xC3\xA9"},
      // Not only encoded words, an unknown charset, broken base64 or bytes that are not UTF-8:
      // kept as they came.
      {"price =?UTF-8?B?Y2Fmw6k=?=", "price =?UTF-8?B?Y2Fmw6k=?="},
      {"=?KOI8-R?B?wcI=?=", "=?KOI8-R?B?wcI=?="},
      {"=?UTF-8?B?###?=", "=?UTF-8?B?###?="},
      {"=?UTF-8?B?/w==?=", "=?UTF-8?B?/w==?="},
      {"=?UTF-8?Q?a=Z?=", "=?UTF-8?Q?a=Z?="},
  };
  for (const auto& r : reads) EXPECT_EQ(decode_metadata_value(r.wire), r.value) << r.wire;
}

struct Server {
  const char* name;
  std::optional<test::RealServer> settings;
};

std::vector<Server> servers() {
  std::vector<Server> out{{"S3 test server", test::real_server()}};
  const char* moto = std::getenv("MOTO_ENDPOINT");
  out.push_back({"moto", moto && *moto ? std::optional(test::RealServer{moto, "testing", "testing", "us-east-1"})
                                       : std::nullopt});
  return out;
}

std::string bucket_name() {
  std::random_device rd;
  return "meta-words-" + std::to_string(rd() % 100000000);
}

const std::map<std::string, std::string> kValues = {
    {"plain", "ASCII stays as it is"},
    {"accent", "caf\xC3\xA9"},
    {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
    {"emoji", "\xF0\x9F\x98\x80 smile"},
};

TEST(MetadataWordsServers, EditAndCopyKeepNonAsciiValues) {
  for (const auto& server : servers()) {
    SCOPED_TRACE(server.name);
    if (!server.settings) GTEST_SKIP() << server.name << " is not running";
    const S3Handle handle = test::real_handle(*server.settings);
    ASSERT_TRUE(handle.client);
    const std::string bucket = bucket_name();
    ASSERT_TRUE(handle.client->create_bucket({bucket, std::nullopt}, {}));
    s3::PutObjectRequest p;
    p.bucket = bucket;
    p.key = "obj";
    p.body = s3::memory_body(std::string(100, 'x'));
    ASSERT_TRUE(handle.client->put_object(p, {}));

    // An edit in place, then saving again without a change: the values stay what was typed.
    CopyRequest edit;
    edit.source = {handle, bucket, "obj"};
    edit.destination = {handle, bucket, "obj"};
    edit.update = MetadataUpdate{};
    edit.update->metadata = kValues;
    ASSERT_TRUE(copy_object_server_side(edit));
    auto first = describe_object(handle, bucket, "obj");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->metadata, kValues);
    edit.update->metadata = first->metadata;
    ASSERT_TRUE(copy_object_server_side(edit));
    auto second = describe_object(handle, bucket, "obj");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->metadata, kValues);

    // A plain ASCII value is stored byte for byte.
    auto raw = handle.client->head_object({bucket, "obj"}, {});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->metadata.at("plain"), "ASCII stays as it is");

    // A copy in parts states the metadata again, encoded.
    CopyRequest parts;
    parts.source = {handle, bucket, "obj"};
    parts.destination = {handle, bucket, "copy"};
    parts.singleCopyLimit = 10;
    parts.partSize = 5 * 1048576;
    ASSERT_TRUE(copy_object_server_side(parts));
    auto copied = describe_object(handle, bucket, "copy");
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->metadata, kValues);
  }
}

TEST(MetadataWordsServers, LimitCountsDecodedValues) {
  // 1 + 2046 bytes decoded is within the limit, although its encoded words are much longer.
  MetadataUpdate u;
  std::string value;
  while (value.size() < 2046) value += "\xC3\xA9";
  u.metadata = {{"k", value}};
  EXPECT_TRUE(validate_user_metadata(u));
  ASSERT_GT(encode_metadata_value(value).size(), 2048u);
  u.metadata = {{"k", value + "\xC3\xA9"}};
  EXPECT_FALSE(validate_user_metadata(u));
}

std::string run_output(const std::string& cmd, int& status) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  status = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(MetadataWordsServers, AgreesWithTheAwsCli) {
  auto settings = test::real_server();
  if (!settings) GTEST_SKIP() << "S3_TEST_ENDPOINT not set";
  const S3Handle handle = test::real_handle(*settings);
  ASSERT_TRUE(handle.client);
  const std::string bucket = bucket_name();
  ASSERT_TRUE(handle.client->create_bucket({bucket, std::nullopt}, {}));
  const std::string cli = "AWS_ACCESS_KEY_ID='" + settings->access_key + "' AWS_SECRET_ACCESS_KEY='" +
                          settings->secret_key + "' AWS_DEFAULT_REGION='" + settings->region +
                          "' aws --endpoint-url '" + settings->endpoint + "' s3api ";
  int status = 0;

  // The CLI sends only ASCII, so its users write the encoded word themselves.
  run_output(cli + "put-object --bucket " + bucket +
                 " --key cli --metadata '{\"note\":\"=?UTF-8?B?Y2Fmw6kg5pel?=\"}' --output text",
             status);
  ASSERT_EQ(status, 0) << "the AWS CLI failed or is not installed";
  auto d = describe_object(handle, bucket, "cli");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"note", "caf\xC3\xA9 \xE6\x97\xA5"}}));

  // What the program writes, as the CLI reads it and Python's RFC 2047 decoder decodes it.
  s3::PutObjectRequest p;
  p.bucket = bucket;
  p.key = "ours";
  p.body = s3::memory_body("x");
  ASSERT_TRUE(handle.client->put_object(p, {}));
  CopyRequest edit;
  edit.source = {handle, bucket, "ours"};
  edit.destination = {handle, bucket, "ours"};
  edit.update = MetadataUpdate{};
  edit.update->metadata = {{"note", "na\xC3\xAFve \xE2\x82\xAC"}};
  ASSERT_TRUE(copy_object_server_side(edit));
  const std::string read = run_output(
      cli + "head-object --bucket " + bucket + " --key ours --query Metadata.note --output text | python3 -c " +
          "'import sys, email.header; v = sys.stdin.read().strip(); "
          "print(str(email.header.make_header(email.header.decode_header(v))))'",
      status);
  ASSERT_EQ(status, 0) << "the AWS CLI failed or is not installed";
  EXPECT_EQ(read, "na\xC3\xAFve \xE2\x82\xAC");
}

}  // namespace
}  // namespace ostrel::aws
