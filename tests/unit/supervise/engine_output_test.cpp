#include "supervise/engine_output.hpp"

#include <gtest/gtest.h>

namespace orbel {
namespace {

TEST(OutputTailText, DecodesAndDropsTrailingUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::string text;
  };
  const Case cases[] = {
      {"plain\r\n", "plain"},
      {"  lead stays \t\n", "  lead stays"},
      {"nbsp\xc2\xa0", "nbsp"},
      {"ideographic\xe3\x80\x80\n", "ideographic"},
      {"en quad\xe2\x80\x80 thin\xe2\x80\x89", "en quad\xe2\x80\x80 thin"},
      {"zero width joiner\xe2\x80\x8d", "zero width joiner\xe2\x80\x8d"},  // not white space
      {"bad \xff\n", "bad \xef\xbf\xbd"},
      {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(output_tail_text(c.line), c.text) << c.line;
}

TEST(OutputTail, KeepsTheLastFortyOldestFirst) {
  OutputTail tail;
  for (int i = 0; i < 45; ++i) tail.push("l" + std::to_string(i));
  const auto lines = tail.copy();
  ASSERT_EQ(lines.size(), kOutputTailLines);
  EXPECT_EQ(lines.front(), "l5");
  EXPECT_EQ(lines.back(), "l44");
}

}  // namespace
}  // namespace orbel
