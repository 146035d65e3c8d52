// Any text through both base64 decoders and any bytes through the encoder.
// The strict decoder accepts exactly one text per byte string (the encoder's,
// give or take surrounding whitespace); the lenient one agrees with it on
// what it decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "sig/sig.h"
#include "support/scratch.hpp"

using orbel::fuzz::check;

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Heap = std::unique_ptr<T, Free>;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The decoders read a NUL-terminated text: the input up to its first NUL.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

  std::size_t strict_len = 0;
  const Heap<std::uint8_t> strict(base64_decode_strict(text.c_str(), &strict_len));
  std::size_t lenient_len = 0;
  const Heap<std::uint8_t> lenient(base64_decode(text.c_str(), &lenient_len));
  if (strict) {
    check(lenient && lenient_len == strict_len && std::memcmp(lenient.get(), strict.get(), strict_len) == 0);
    const Heap<char> encoded(base64_encode(strict.get(), strict_len));
    check(std::string_view(encoded.get()) == trimmed(text));
  }
  if (lenient) {
    const Heap<char> encoded(base64_encode(lenient.get(), lenient_len));
    std::size_t again_len = 0;
    const Heap<std::uint8_t> again(base64_decode_strict(encoded.get(), &again_len));
    check(again && again_len == lenient_len && std::memcmp(again.get(), lenient.get(), lenient_len) == 0);
  }

  const Heap<char> encoded(base64_encode(data, size));
  check(std::strlen(encoded.get()) == (size + 2) / 3 * 4);
  if (size > 0) {
    std::size_t back_len = 0;
    const Heap<std::uint8_t> back(base64_decode_strict(encoded.get(), &back_len));
    check(back && back_len == size && std::memcmp(back.get(), data, size) == 0);
  }
  return 0;
}
