/*
 * Writes the message to standard error first, so it is out before the X11 dialog, which can block
 * until dismissed.
 */
#include "platform/message_box.hpp"

#include <string>

#include "platform/linux/message_box_x11.hpp"
#include "platform/std_streams.hpp"

namespace orbel::platform {

void show_error_message(std::string_view caption, std::string_view text, const WindowIcon& icon) {
  std::string line(text);
  line += '\n';
  write_standard_error(line);
  show_x11_error_dialog(caption, text, icon);
}

}  // namespace orbel::platform
