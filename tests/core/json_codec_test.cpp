#include "core/json.hpp"

#include <gtest/gtest.h>

namespace ostrel::core {

using core::json_dump;
using core::json_parse;

namespace {

template <class T>
std::string reason(const char* json) {
  auto r = JsonCodec<T>::read(*json_parse(json));
  return r ? std::string("ok") : r.error();
}

TEST(JsonCodecs, IntegerRangesAreExact) {
  EXPECT_EQ(reason<std::uint32_t>("4294967295"), "ok");
  EXPECT_EQ(reason<std::uint32_t>("4294967296"), "invalid value: integer out of range, expected u32");
  EXPECT_EQ(reason<std::uint32_t>("-1"), "invalid value: integer out of range, expected u32");
  EXPECT_EQ(reason<std::int32_t>("-2147483648"), "ok");
  EXPECT_EQ(reason<std::int32_t>("2147483648"), "invalid value: integer out of range, expected i32");
  EXPECT_EQ(reason<std::int64_t>("9223372036854775807"), "ok");
  EXPECT_EQ(reason<std::int64_t>("9223372036854775808"), "invalid value: integer out of range, expected i64");
  EXPECT_EQ(reason<std::uint64_t>("18446744073709551615"), "ok");
  EXPECT_EQ(reason<std::uint64_t>("1.0"), "invalid type: floating point, expected u64");
  EXPECT_EQ(reason<std::uint64_t>("\"12\""), "invalid type: string, expected u64");
  EXPECT_EQ(*JsonCodec<std::uint64_t>::read(*json_parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*JsonCodec<std::int32_t>::read(*json_parse("-7")), -7);
}

TEST(JsonCodecs, TypeReasonsNeverQuoteTheValue) {
  EXPECT_EQ(reason<std::string>("123"), "invalid type: integer, expected a string");
  EXPECT_EQ(reason<bool>("\"AKIAABCDEFGHIJKLMNOP\""), "invalid type: string, expected a boolean");
  EXPECT_EQ(reason<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence");
  EXPECT_EQ(reason<std::vector<std::string>>("[\"a\", null]"), "invalid type: null, expected a string");
  EXPECT_EQ(reason<double>("true"), "invalid type: boolean, expected f64");
  EXPECT_EQ(reason<Uuid>("\"secret-ish-text\""), "invalid value: string is not a UUID, expected a UUID string");
}

TEST(JsonCodecs, OptionalAndVectorRoundTrip) {
  auto none = JsonCodec<std::optional<std::int64_t>>::read(Json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(json_dump(JsonCodec<std::optional<std::int64_t>>::write(std::nullopt)), "null");
  std::vector<std::uint32_t> v{1, 2, 3};
  auto j = JsonCodec<std::vector<std::uint32_t>>::write(v);
  EXPECT_EQ(json_dump(j), "[1,2,3]");
  EXPECT_EQ(*JsonCodec<std::vector<std::uint32_t>>::read(j), v);
}

TEST(JsonCodecs, UuidAndTime) {
  auto u = JsonCodec<Uuid>::read(Json("{67E55044-10B1-426F-9247-BB680E5FE0C8}"));
  ASSERT_TRUE(u);
  EXPECT_EQ(json_dump(JsonCodec<Uuid>::write(*u)), "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");
  auto t = JsonCodec<SysTime>::read(Json("2026-12-15T06:00:00.5+01:00"));
  ASSERT_TRUE(t);
  EXPECT_EQ(json_dump(JsonCodec<SysTime>::write(*t)), "\"2026-12-15T05:00:00.500Z\"");
}

}  // namespace
}  // namespace ostrel::core
