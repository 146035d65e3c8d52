// The engine's side of the channel: any byte stream, cut into lines as a
// connection's reader hands them on (UTF-8 only, a CR before the LF dropped),
// each read as the supervisor reads a message. No crash, and what is read
// agrees with the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "core/json.hpp"
#include "supervise/channel_message.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;
using Kind = orbel::ChannelMessage::Kind;

namespace {

void check_line(std::string_view line) {
  const orbel::ChannelMessage message = orbel::read_channel_message(line);
  const auto document = orbel::parse_json(line);
  check((message.kind == Kind::kMalformed) == !document.has_value());
  if (!document) return;
  const auto op = document->is_object() && document->contains("op") && (*document)["op"].is_string()
                      ? (*document)["op"].get<std::string>()
                      : std::string();
  switch (message.kind) {
    case Kind::kReady: check(op == "ready"); break;
    case Kind::kStartup: check(op == "startup"); break;
    case Kind::kFailed: check(op == "failed" && !message.reason.empty()); break;
    case Kind::kExiting: {
      check(op == "exiting");
      const auto code = document->find("code");
      if (code != document->end() && code->is_number_integer() && !code->is_number_unsigned()) {
        check(message.exit_code == static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::int64_t>())));
      }
      break;
    }
    // A text that is shown or logged is never empty.
    case Kind::kPrepared: check(op == "prepared" && (!message.head || !message.head->empty())); break;
    case Kind::kHold: check(op == "hold" && (!message.quiet || !message.quiet->empty())); break;
    case Kind::kFocused: check(op == "focused"); break;
    case Kind::kSign: check(op == "sign" || op == "sign-commit"); break;
    case Kind::kIgnored:
      check(op != "ready" && op != "startup" && op != "failed" && op != "exiting" && op != "sign");
      break;
    case Kind::kMalformed: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    // A line that is not UTF-8 ends the connection.
    if (!orbel::is_valid_utf8(line)) return 0;
    if (line.ends_with('\r')) line.remove_suffix(1);
    check_line(line);
  }
  return 0;
}
