/*
 * Checks the base64 encoder and its two decoders, lenient and strict, with tables of fixed texts
 * and a round trip over many lengths. The helpers hold the returned buffers in Heap and turn a
 * null result into nullopt, so that a refusal can be compared like any other value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "sig/sig.h"
#include "sig_test_util.hpp"

using namespace sigtest;

namespace {

std::string encode(const std::string& in) {
  Heap<char> out(base64_encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  return out.get();
}

std::optional<std::string> decode(const char* text, bool strict) {
  // No text here decodes to this many bytes, so finding the value unchanged shows that a refused
  // text leaves the length alone.
  size_t len = 12345;
  Heap<uint8_t> out(strict ? base64_decode_strict(text, &len) : base64_decode(text, &len));
  if (!out) {
    EXPECT_EQ(len, 12345u) << "the length is stored only on success";
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.get()), len);
}

TEST(Base64, EncodeTable) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode("abcd"), "YWJjZA==");
  EXPECT_EQ(encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<std::string> lenient, strict;
  };
  const std::optional<std::string> refused;
  // In the last rows R is 010001 where Q is 010000: both give the byte for "a", but R leaves a 1
  // among the four unused bits.
  const Case cases[] = {
      {"YWJj", "abc", "abc"},
      {"YWI=", "ab", "ab"},
      {"YQ==", "a", "a"},
      {"+/+/", std::string("\xfb\xff\xbf", 3), std::string("\xfb\xff\xbf", 3)},
      {"YWJj\n", "abc", "abc"},
      {" \t\r\nYWJj\r\n\t ", "abc", "abc"},
      {"YWJj\nYWJj", refused, refused},     // line break inside
      {"YWJjYW Jj", refused, refused},      // inner space
      {"\vYWJj", refused, refused},         // only four white-space characters are trimmed
      {"YW=j", refused, refused},           // "=" third while the fourth is not "="
      {"YQ=a", refused, refused},
      {"Y===", refused, refused},
      {"====", refused, refused},
      {"YQ==YWJj", refused, refused},       // pad before the last group
      {"YWJjZ", refused, refused},
      {"YWJjZA", refused, refused},         // length 6
      {"YW-j", refused, refused},
      {"YW_j", refused, refused},
      {"", refused, refused},
      {" \t\r\n", refused, refused},
      // Leftover bits beside the pads: ignored when lenient, refused when strict.
      {"YR==", "a", refused},
      {"YWJ=", "ab", refused},
      {"YWL=", "ab", refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, false), c.lenient) << "lenient: " << c.text;
    EXPECT_EQ(decode(c.text, true), c.strict) << "strict: " << c.text;
  }
  EXPECT_EQ(decode(nullptr, false), refused);
  EXPECT_EQ(decode(nullptr, true), refused);
}

TEST(Base64, RoundTripsEveryTailLength) {
  for (size_t len = 0; len < 70; ++len) {
    std::string in(len, '\0');
    // The factor is odd and len stays below 256, so no byte repeats within one input.
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<char>(i * 73 + len);
    const std::string text = encode(in);
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (len + 2) / 3 * 4);
    if (len == 0) {
      EXPECT_EQ(decode(text.c_str(), true), std::nullopt) << "an empty text is not valid";
      continue;
    }
    EXPECT_EQ(decode(text.c_str(), true), in) << len;
    EXPECT_EQ(decode(text.c_str(), false), in) << len;
  }
}

}  // namespace
