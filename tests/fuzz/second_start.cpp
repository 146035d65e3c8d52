// The second start's pieces on any input: the root's window identity, the
// link filter, the framed link message and the window's reading of what a
// client sent. Links that pass the filter are clean, the frame's header tells
// its tag and payload length, a link in UTF-8 comes back unchanged from its
// UTF-16 payload and from the window's reading of its frame, and a frame cut
// short is never read as a whole one. An activation written with any two
// texts as its startup id and token reads back as written, less the texts
// that are not activation fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "core/single_instance.hpp"
#include "platform/launcher_window.hpp"
#include "platform/linux/window_socket.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

std::string utf16le_to_utf8(std::string_view payload) {
  std::u16string units(payload.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(payload[2 * i]) |
                                     (static_cast<unsigned char>(payload[2 * i + 1]) << 8));
  }
  std::string out(units.size() * 3, '\0');
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, units.data(),
              static_cast<std::int32_t>(units.size()), &status);
  check(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::uint32_t u32_le(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint32_t tag = input.ConsumeIntegral<std::uint32_t>();
  const std::string root = input.ConsumeRandomLengthString(512);
  std::vector<std::string> links;
  while (input.remaining_bytes() > 0) links.push_back(input.ConsumeRandomLengthString(5000));

  check((orbel::root_window_id(root) & 1u) == 1u);
  const std::string hello = orbel::platform::window_hello_line(orbel::root_window_id(root));
  check(hello.ends_with('\n') && hello.find('\n') == hello.size() - 1);

  const auto kept = orbel::filter_pelora_links(links);
  check(kept.size() <= links.size());
  for (const std::string& link : kept) {
    check(link.starts_with("pelora://") && link.size() <= 4096);
    for (unsigned char c : link) check(c > 0x20 && c != 0x7F);
  }

  using Kind = orbel::platform::WindowMessage::Kind;
  const orbel::platform::ActivationContext context{links.size() > 0 ? links[0] : std::string(),
                                                   links.size() > 1 ? links[1] : std::string()};
  const auto activation = orbel::platform::parse_window_message(orbel::platform::encode_window_message(
      orbel::platform::kActivateMessageTag, orbel::platform::encode_activation(tag, context)));
  check(activation.kind == Kind::kActivate && activation.flag == tag);
  auto kept_field = [](const std::string& text) {
    return orbel::platform::is_activation_field(text) ? text : std::string();
  };
  check(activation.context.startup_id == kept_field(context.startup_id));
  check(activation.context.activation_token == kept_field(context.activation_token));

  for (const std::string& link : links) {
    const std::string payload = orbel::platform::utf8_to_utf16le(link);
    check(payload.size() % 2 == 0);
    if (orbel::is_valid_utf8(link)) check(utf16le_to_utf8(payload) == link);
    const std::string frame = orbel::platform::encode_window_message(tag, payload);
    check(frame.size() == orbel::platform::kWindowMessageHeaderBytes + payload.size());
    check((static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 8 |
           static_cast<unsigned char>(frame[3])) == tag);
    check(u32_le(std::string_view(frame).substr(4, 4)) == payload.size());

    const auto read = orbel::platform::parse_window_message(frame);
    if (tag == orbel::platform::kLinkMessageTag) {
      if (payload.size() > orbel::platform::kMaxLinkMessageBytes) {
        check(read.kind == Kind::kOversizedLink);
      } else {
        check(read.kind == Kind::kLink);
        if (orbel::is_valid_utf8(link)) check(read.link == link);
        if (!payload.empty()) {
          check(orbel::platform::parse_window_message(std::string_view(frame).substr(0, frame.size() - 1)).kind ==
                Kind::kIncomplete);
        }
      }
    }
    check(orbel::platform::parse_window_message(std::string_view(frame).substr(0, 7)).kind == Kind::kIncomplete);
    (void)orbel::platform::parse_window_message(link);
  }
  return 0;
}
