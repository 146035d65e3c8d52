/*
 * Serves the five fonts linked into the executable by looking their resource names up in a fixed
 * table. The spans point straight at the linked data, so nothing is copied and they stay valid for
 * the life of the process.
 */
#include <array>

#include "platform/rcdata.hpp"

extern "C" {
// Declared as arrays so that each name yields an address. The _end symbols mark one past the last
// byte.
extern const unsigned char orbel_font_display_600[], orbel_font_display_600_end[];
extern const unsigned char orbel_font_text_400[], orbel_font_text_400_end[];
extern const unsigned char orbel_font_text_500[], orbel_font_text_500_end[];
extern const unsigned char orbel_font_text_600[], orbel_font_text_600_end[];
extern const unsigned char orbel_font_text_650[], orbel_font_text_650_end[];
}

namespace orbel::platform {
namespace {

struct Resource {
  std::string_view name;
  const unsigned char* begin;
  const unsigned char* end;
};

const std::array<Resource, 5> kResources{{
    {"FONT_DISPLAY_600", orbel_font_display_600, orbel_font_display_600_end},
    {"FONT_TEXT_400", orbel_font_text_400, orbel_font_text_400_end},
    {"FONT_TEXT_500", orbel_font_text_500, orbel_font_text_500_end},
    {"FONT_TEXT_600", orbel_font_text_600, orbel_font_text_600_end},
    {"FONT_TEXT_650", orbel_font_text_650, orbel_font_text_650_end},
}};

}  // namespace

std::optional<std::span<const unsigned char>> load_rcdata(std::string_view name) {
  for (const Resource& r : kResources) {
    // Names match exactly, including case; an unknown one yields nullopt.
    if (r.name == name) return std::span<const unsigned char>(r.begin, r.end);
  }
  return std::nullopt;
}

}  // namespace orbel::platform
