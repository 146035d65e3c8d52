// The painter's text routines on any bytes (texts may come from file names,
// which need not be UTF-8), any width and style: no crash or read past the
// text, lines that stay inside it in order, prefixes that end on character
// boundaries.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "support/scratch.hpp"
#include "unit/view/recording_ops.h"
#include "view/text_layout.h"
#include "view/view.h"

using orbel::fuzz::check;

namespace {

// Only UTF-8 text has character boundaries to keep; a stray byte of another
// text counts as a character of its own.
bool at_boundary(const std::string& text, std::int32_t pos) {
  return !orbel::is_valid_utf8(text) || pos <= 0 || pos >= static_cast<std::int32_t>(text.size()) ||
         (static_cast<unsigned char>(text[static_cast<std::size_t>(pos)]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const TextStyle style{.font = input.ConsumeIntegralInRange<std::uint32_t>(0, 3),
                        .size = input.ConsumeFloatingPointInRange<float>(6.0f, 48.0f),
                        .tracking = input.ConsumeBool() ? 0.0f : input.ConsumeFloatingPointInRange<float>(0.0f, 2.0f)};
  const float width = input.ConsumeFloatingPointInRange<float>(0.0f, 2000.0f);
  const float reserve = input.ConsumeFloatingPointInRange<float>(0.0f, 100.0f);
  const int32_t break_words = input.ConsumeBool() ? 1 : 0;
  const int32_t max_lines = input.ConsumeIntegralInRange<std::int32_t>(0, 40);
  // Exactly as long as the text: a read past its end is seen by the sanitizer.
  const std::vector<char> bytes = input.ConsumeRemainingBytes<char>();
  const std::string text(bytes.begin(), bytes.end());
  const auto length = static_cast<std::int32_t>(bytes.size());
  const char* chars = bytes.empty() ? nullptr : bytes.data();

  orbel::view_test::RecordingOps rec;
  const DrawOps* ops = rec.ops();

  std::vector<UiLine> lines(static_cast<std::size_t>(max_lines));
  std::int32_t stop = -1;
  const std::int32_t count = break_lines(ops, style, chars, length, width, break_words, lines.data(), max_lines, &stop);
  check(count >= 0 && count <= max_lines && stop >= 0 && stop <= length);
  std::int32_t previous_end = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const UiLine& line = lines[static_cast<std::size_t>(i)];
    check(line.start >= previous_end && line.length >= 0 && line.start + line.length <= length);
    check(at_boundary(text, line.start) && at_boundary(text, line.start + line.length));
    previous_end = line.start + line.length;
  }

  const std::int32_t prefix = fit_prefix(ops, style, chars, length, width, reserve);
  check(prefix >= 0 && prefix <= length && at_boundary(text, prefix));

  (void)ui_text_width(ops, style, chars, length);
  (void)text_fits(ops, style, chars, length, width);
  std::string cut;
  if (orbel::view::clip_line(ops, style, chars, length, width, &cut)) {
    check(cut.ends_with("\xE2\x80\xA6"));
    const std::string kept = cut.substr(0, cut.size() - 3);
    check(text.starts_with(kept) && at_boundary(text, static_cast<std::int32_t>(kept.size())));
  }

  // The paragraph layout reads a NUL-terminated text through the view's state.
  UiState* state = ui_state_new(2);
  check(state != nullptr);
  UiParagraphLayout layout{};
  const std::string paragraph = text.substr(0, text.find('\0'));
  layout_paragraph(state, ops, &layout, style, paragraph.c_str(), width, max_lines);
  check(layout.line_count >= 0 && layout.line_count <= UI_PARAGRAPH_LINES);
  draw_paragraph(state, ops, &layout, style, paragraph.c_str(), 0.0f, 0.0f, width, style.size * 1.4f, 1,
                 Rgba{1, 1, 1, 1});
  std::free(layout.last_line);
  ui_state_free(state);
  return 0;
}
