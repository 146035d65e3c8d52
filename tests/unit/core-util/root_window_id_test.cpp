#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/single_instance.hpp"

namespace orbel {
namespace {

TEST(RootWindowId, FnvOverTheLowerCasedUnitsNeverZero) {
  constexpr std::uint32_t kOffset = 2166136261u, kPrime = 16777619u;
  EXPECT_EQ(root_window_id(""), kOffset | 1u);
  EXPECT_EQ(root_window_id("A"), ((kOffset ^ u'a') * kPrime) | 1u);
  // One unit past Latin-1, lowered through the full mapping: U+0416 to U+0436.
  EXPECT_EQ(root_window_id("\xd0\x96"), ((kOffset ^ 0x0436u) * kPrime) | 1u);
}

TEST(RootWindowId, RootsThatDifferOnlyInLetterCaseShareIt) {
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"ASCII", "/home/ANNA/Orbel", "/home/anna/orbel", true},
      {"Latin-1", "/home/\xc3\x89MILE", "/home/\xc3\xa9mile", true},
      {"Greek", "/\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "/\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1", true},
      {"Cyrillic", "/home/\xd0\x96\xd0\x95\xd0\x9d\xd0\xaf", "/home/\xd0\xb6\xd0\xb5\xd0\xbd\xd1\x8f", true},
      {"other letters", "/home/anna", "/home/anne", false},
      {"multiplication sign is no letter", "/home/\xc3\x97", "/home/\xc3\xb7", false},
      // U+0130 lowers to two units; it is kept as it is.
      {"dotted capital I", "/home/\xc4\xb0", "/home/i", false},
      {"sharp s is not ss", "/home/\xc3\x9f", "/home/ss", false},
      // Outside the Basic Multilingual Plane each surrogate is kept as it is.
      {"Deseret", "/home/\xf0\x90\x90\x80", "/home/\xf0\x90\x90\xa8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root_window_id(c.a) == root_window_id(c.b), c.same) << c.name;
  }
}

}  // namespace
}  // namespace orbel
