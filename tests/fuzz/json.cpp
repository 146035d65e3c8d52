// Any bytes read as a JSON document: no crash, and a document that was read
// writes a text that reads back to the same text in both written forms. (The
// text, not the document: a number too large for a double reads as infinity
// and is written as null.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool refuse_duplicates : {false, true}) {
    auto document = orbel::parse_json(text, {.refuse_duplicate_keys = refuse_duplicates});
    if (!document) continue;
    const std::string compact = orbel::json_compact(*document);
    auto again = orbel::parse_json(compact, {.refuse_duplicate_keys = refuse_duplicates});
    check(again.has_value() && orbel::json_compact(*again) == compact);
    const std::string pretty = orbel::json_pretty(*document);
    again = orbel::parse_json(pretty, {.refuse_duplicate_keys = refuse_duplicates});
    check(again.has_value() && orbel::json_pretty(*again) == pretty);
  }
  return 0;
}
