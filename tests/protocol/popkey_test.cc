// Standard Base64 decoding with its error positions, and the configured pop
// key.
#include "protocol/popkey.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::protocol {
namespace {

// Taking a string_view lets a std::string argument keep any embedded zero byte; a plain C string
// would end at its first one.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct DecodeCase {
  std::string text;
  // An empty string here still means success with no bytes, which differs from nullopt, where a
  // failure is expected.
  std::optional<std::string> decoded;  // set: decodes to these bytes
  // Counts positions in the raw text, skipped line breaks included: in "QQ==\r\nQ" the stray Q is
  // at 6, not 4.
  std::size_t error_at = 0;           // otherwise: the reported index
};

TEST(DecodeBase64, Table) {
  // The index depends on the kind of error. In "QUJDQ===" the second group starts at 4 and its
  // first '=' stands at 5, where a second character is required, so 5 is reported. In "QUJDQ" the
  // text just stops, so the group's start, 4, is reported instead.
  const std::vector<DecodeCase> cases = {
      // Well-formed, with CR and LF anywhere.
      {"", std::string()},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"QUJD\r\nQUJD", "ABCABC"},
      {"Q\nU\rI\n=", "AB"},
      {"QQ=\r\n=", "A"},
      {"QUI=\r\n\n", "AB"},
      {"\r\n", std::string()},
      // Characters outside the alphabet: their own index.
      {"QUJD!", std::nullopt, 4},
      {"Q!==", std::nullopt, 1},
      {"QUJ D", std::nullopt, 3},
      {"-_-_", std::nullopt, 0},
      {"QUJ\xc3\xa9", std::nullopt, 3},
      {"QU\tJD", std::nullopt, 2},
      {std::string("QU\0JD", 5), std::nullopt, 2},
      // '=' where padding cannot stand: that '='.
      {"=", std::nullopt, 0},
      {"====", std::nullopt, 0},
      {"A===", std::nullopt, 1},
      {"QUJD=", std::nullopt, 4},
      {"QUJDQ===", std::nullopt, 5},
      // After "xx=" anything but '=': that character.
      {"QQ=A", std::nullopt, 3},
      {"QQ=\nA", std::nullopt, 4},
      // Anything after complete padding: the first such character.
      {"QQ===", std::nullopt, 4},
      {"QUI==", std::nullopt, 4},
      {"QQ==QUJD", std::nullopt, 4},
      {"QQ==\r\nQ", std::nullopt, 6},
      // Text ending inside a group: the group's first character.
      {"Q", std::nullopt, 0},
      {"QUJDQQ", std::nullopt, 4},
      {"QUJDQ", std::nullopt, 4},
      {"QUJDQUI", std::nullopt, 4},
      {"QUJD\r\nQQ", std::nullopt, 6},
      {"\nQQ", std::nullopt, 1},
      {"Q\nQ", std::nullopt, 0},
      {"QQ=", std::nullopt, 0},
      {"QUJDQQ=\n", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so rows that differ only in CR, LF or a zero byte
    // can be told apart in a failure.
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto got = DecodeBase64(c.text);
    if (c.decoded) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, Bytes(*c.decoded));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.error_at));
    }
  }
}

TEST(EncodeBase64, KnownAnswersAndRoundTrip) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> known[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : known) {
    EXPECT_EQ(EncodeBase64(Bytes(plain)), encoded);
    EXPECT_EQ(DecodeBase64(encoded).value(), Bytes(plain));
  }
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
  // 37 leaves a remainder of 1 when divided by 3, so the lengths 0, 37, 74 and so on cycle through
  // no padding, two '=' and one '='.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::span<const std::uint8_t> part(all.data(), n);
    auto back = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(*back, part)) << n;
  }
}

TEST(ParsePoPKey, ValidKey) {
  // RFC 7748's test private key for Alice.
  const std::string text = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  auto key = ParsePoPKey(text);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  // The first and last bytes are checked by value, so the test does not rest on the encoder and
  // decoder merely agreeing with each other.
  EXPECT_EQ((*key)[0], 0x77);
  EXPECT_EQ((*key)[31], 0x2a);
  EXPECT_EQ(EncodeBase64(*key), text);
  // Line breaks, as left by a file read into the environment, are skipped.
  auto wrapped = ParsePoPKey("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7\r\npR25LCo=\n");
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  EXPECT_EQ(*wrapped, *key);
}

TEST(ParsePoPKey, ErrorsNeverShowTheKeyText) {
  struct Case {
    std::string text;
    std::string error;
    std::string cause;  // the decoder's error, when wrapped
  };
  // Decoding comes before the length check: empty text decodes to zero bytes and fails only on its
  // size. Without its '=' the key has 43 characters, so the unfinished group starting at 40 is
  // reported.
  const Case cases[] = {
      {"MDEyMzQ1Njc4OWFiY2RlZg==", "pop key must be 32 bytes, got 16", ""},
      {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZn", "pop key must be 32 bytes, got 33", ""},
      {"", "pop key must be 32 bytes, got 0", ""},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo", "decode pop key: illegal base64 data at input byte 40",
       "illegal base64 data at input byte 40"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkq sXf7pR25LCo=", "decode pop key: illegal base64 data at input byte 32",
       "illegal base64 data at input byte 32"},
      {"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\"", "decode pop key: illegal base64 data at input byte 44",
       "illegal base64 data at input byte 44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = ParsePoPKey(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.error);
    // Rows with a wrong length leave cause empty, and nothing is asserted about the cause for
    // them.
    if (!c.cause.empty()) {
      EXPECT_EQ(key.error().cause().message(), c.cause);
    }
    // The guard is needed for the empty row: searching for an empty string matches at position 0,
    // which would fail the check. Longer texts are probed by their first eight characters, which
    // must not occur in the message.
    if (c.text.size() >= 8) {
      EXPECT_EQ(key.error().message().find(c.text.substr(0, 8)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vorn::protocol
