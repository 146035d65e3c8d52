// The window's view model driven by the input: models with any texts, file
// lists and counts, then pointer, key, scroll and paint steps at advancing
// times. No crash or leak, and every action queued is one the host knows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/scratch.hpp"
#include "unit/view/recording_ops.h"
#include "view/view.h"
#include "view/view_model.h"

using orbel::fuzz::check;

namespace {

// Texts and lists that outlive one model, as the host's own copies would.
struct ModelTexts {
  // Backs the pointers held by the two lists below and by the model itself, so it must live as
  // long as they are read.
  std::vector<std::string> texts;
  std::vector<const char*> detail_lines;
  std::vector<UiFileEntry> files;
};

// A null or any text; pointers stay valid because `store` was sized first.
const char* text_or_null(FuzzedDataProvider& input, std::vector<std::string>& store) {
  // Null comes up for one value in eight, and for each text once the input is used up, since the
  // provider then returns the low end of the range.
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return nullptr;
  store.push_back(input.ConsumeRandomLengthString(600));
  return store.back().c_str();
}

// The model only borrows from `owned`: it is valid until `owned` is cleared or filled again.
UiModel make_model(FuzzedDataProvider& input, ModelTexts& owned) {
  owned = {};
  const int detail_count = input.ConsumeIntegralInRange<int>(0, 24);
  const int file_count = input.ConsumeIntegralInRange<int>(0, 260);
  // One slot for each text_or_null call below: four single texts, one per detail line, two per
  // file, so at most 4 + 24 + 520 = 548. Growing the vector later would move short strings and
  // leave earlier c_str() pointers dangling.
  owned.texts.reserve(4 + static_cast<std::size_t>(detail_count) + 2 * static_cast<std::size_t>(file_count));

  UiModel model{};
  model.screen = input.ConsumeIntegralInRange<int32_t>(SCREEN_IDLE, SCREEN_FILES_CHANGED);
  model.stage = text_or_null(input, owned.texts);
  model.message = text_or_null(input, owned.texts);
  model.title = text_or_null(input, owned.texts);
  model.version = text_or_null(input, owned.texts);
  // Both ends may lie outside 0 to 1, and the progress may run backwards.
  model.progress_from = input.ConsumeFloatingPointInRange<double>(-0.5, 1.5);
  model.progress_to = input.ConsumeFloatingPointInRange<double>(-0.5, 1.5);
  model.recovery_offer = input.ConsumeBool();
  model.repair_offer = input.ConsumeBool();
  model.has_working_version = input.ConsumeBool();
  for (int i = 0; i < detail_count; ++i) owned.detail_lines.push_back(text_or_null(input, owned.texts));
  for (int i = 0; i < file_count; ++i) {
    const char* path = text_or_null(input, owned.texts);
    const char* kind = text_or_null(input, owned.texts);
    owned.files.push_back({path, kind});
  }
  // Taken only after the loops, because these two lists do grow while they are filled.
  model.detail_lines = owned.detail_lines.empty() ? nullptr : owned.detail_lines.data();
  // The remainder keeps its sign, so this can give -63 to 63. The cut below lowers only counts
  // above the real one: with 5 lines, 40 becomes 5 while -2 stays, so negative counts reach the
  // view but none that overruns the list.
  model.detail_count = input.ConsumeBool() ? detail_count : input.ConsumeIntegral<int32_t>() % 64;
  model.files = owned.files.empty() ? nullptr : owned.files.data();
  model.file_count = input.ConsumeBool() ? file_count : input.ConsumeIntegral<int32_t>() % 512;
  if (model.detail_count > detail_count) model.detail_count = detail_count;
  if (model.file_count > file_count) model.file_count = file_count;
  model.more_files = input.ConsumeIntegral<int32_t>();
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  orbel::view_test::RecordingOps rec;
  UiState* state = ui_state_new(input.ConsumeIntegralInRange<int32_t>(0, 2));
  check(state != nullptr);
  double now = 1.0;
  ModelTexts owned;

  while (input.remaining_bytes() > 0) {
    // Time never goes back, but a step of 0 may repeat the same moment.
    now += input.ConsumeFloatingPointInRange<double>(0.0, 2.0);
    const float x = input.ConsumeFloatingPointInRange<float>(-50.0f, 1000.0f);
    const float y = input.ConsumeFloatingPointInRange<float>(-50.0f, 800.0f);
    // 8 and 9 both paint, so painting gets two values of the ten. Each pass has already taken
    // input for the time, so the loop ends.
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: {
        const UiModel model = make_model(input, owned);
        // A pointer the state kept into `owned` would dangle after the clearing below, and a later
        // step that reads it would touch freed memory.
        ui_set_model(state, &model, now);
        // The host may free its copies as soon as the call returns.
        owned = {};
        break;
      }
      case 1: ui_pointer_move(state, x, y, now); break;
      case 2: ui_pointer_down(state, x, y, now); break;
      case 3: ui_pointer_up(state, x, y, now); break;
      case 4: ui_pointer_leave(state, now); break;
      case 5: ui_scroll(state, x, y, input.ConsumeFloatingPointInRange<float>(-2000.0f, 2000.0f), now); break;
      case 6: ui_key(state, input.ConsumeIntegralInRange<int32_t>(UI_KEY_ENTER, UI_KEY_COPY), input.ConsumeBool(), now); break;
      case 7: ui_set_dark(state, input.ConsumeBool()); break;
      default:
        rec.clear();
        (void)ui_paint(state, rec.ops(), now);
        check(state->hit_count >= 0 && state->hit_count <= UI_MAX_HIT_BOXES);
        break;
    }
    UiAction action;
    // Emptied after each step, so a bad action stops the run at the step that queued it.
    while (ui_pop_action(state, &action)) {
      check(action.code >= UI_ACTION_START && action.code <= UI_ACTION_COPY_DETAILS);
      // Only the reveal action carries a parameter, an index into the files; the others must leave
      // it at 0.
      check(action.code == UI_ACTION_REVEAL_FILE ? action.param >= 0 && action.param < UI_MAX_FILES : action.param == 0);
    }
    (void)ui_details_text(state);
  }
  // Paints once more well past the last step, further than the 2.0 a single step can advance. With
  // empty input it is the only paint, of a state that was never given a model.
  rec.clear();
  (void)ui_paint(state, rec.ops(), now + 10.0);
  ui_state_free(state);
  return 0;
}
