// The error dialog's text as it is laid out, without a display.

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "platform/linux/message_box_x11.hpp"

namespace orbel::platform {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : " ") + line;
  return out;
}

// Shows every line as the dialog paints it; false when Cairo refuses one.
bool all_drawable(const std::vector<std::string>& lines) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 440, 200);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  for (const std::string& line : lines) {
    cairo_move_to(cr, 0, 20);
    cairo_show_text(cr, line.c_str());
  }
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return ok;
}

TEST(ErrorDialogText, InvalidUtf8IsShownAsReplacementCharacters) {
  const std::string tail = " already exists. Orbel won't replace another installation. Move that folder aside first.";
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"/home/j\xF6rg/.local/share/Orbel" + tail, "/home/j\xEF\xBF\xBDrg/.local/share/Orbel" + tail},
      {"stray \x80 continuation and a cut sequence \xE2\x82",
       "stray \xEF\xBF\xBD continuation and a cut sequence \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80 and overlong \xC0\xAF here",
       "surrogate \xEF\xBF\xBD and overlong \xEF\xBF\xBD\xEF\xBF\xBD here"},
      {"/home/j\xC3\xB6rg/.local/share/Orbel" + tail, "/home/j\xC3\xB6rg/.local/share/Orbel" + tail},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = dialog_lines(c.text);
    for (const std::string& line : lines) EXPECT_TRUE(is_valid_utf8(line)) << line;
    EXPECT_EQ(joined(lines), c.shown);
    EXPECT_TRUE(all_drawable(lines)) << c.text;
  }
  // A context in error would measure every text as empty and leave the
  // long message on one line.
  EXPECT_GT(dialog_lines(cases[0].text).size(), 1u);
}

}  // namespace
}  // namespace orbel::platform
