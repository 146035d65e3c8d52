#pragma once
// JSON documents for the launcher's records and the engine's messages.
// Reading is strict: trailing text, nesting deeper than kMaxJsonDepth and
// (where a record asks for it) duplicate keys are refused. Writing keeps the
// insertion order of keys.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbel {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 256;

struct JsonReadOptions {
  bool refuse_duplicate_keys = false;
};

// The document in `text`, or an error naming what is wrong with it.
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// One line, no spaces: {"a":1,"b":[true]}
std::string json_compact(const Json& value);

// Two-space indent, keys in insertion order, no final newline.
std::string json_pretty(const Json& value);

// Exact integer kinds: a JSON number that is an integer within the range.
bool json_is_u64(const Json& v);
bool json_is_i64(const Json& v);
bool json_is_u32(const Json& v);

}  // namespace orbel
