/*
 * Text is read twice: a SAX pass through StrictChecker looks for faults, and only if it succeeds
 * is the same text parsed again to build the document. The checker carries the depth and keys of
 * one text, so each call makes its own. Parser exceptions are turned into failed results, while
 * the writers and integer tests work on a finished value.
 */
#include "core/json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace orbel {
namespace {

// A first pass over the text that refuses what the document model would
// silently accept: nesting beyond the limit and repeated keys.
class StrictChecker : public nlohmann::json_sax<Json> {
 public:
  explicit StrictChecker(JsonReadOptions options) : options_(options) {}

  // Set before a handler returns false: the parser then stops without calling parse_error, so this
  // is the only record of the reason.
  std::string failure;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    if (!enter()) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // Only the innermost open object's set is consulted: {"a":{"a":1}} passes, {"a":1,"a":2} stops
    // at the second "a".
    if (options_.refuse_duplicate_keys && !keys_.back().insert(name).second) {
      failure = "duplicate key \"" + name + "\"";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = ex.what();
    return false;
  }

 private:
  bool enter() {
    // Objects and arrays share this count, so 256 open levels pass and the 257th is refused.
    if (++depth_ > kMaxJsonDepth) {
      failure = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }

  JsonReadOptions options_;
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<Json> parse_json(std::string_view text, JsonReadOptions options) {
  // The parser would skip a byte-order mark; only JSON's own whitespace may
  // come before the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("not JSON: a byte-order mark before the value");
  StrictChecker checker(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(std::string("not JSON: ") + ex.what());
  }
  if (!ok) return fail("not JSON: " + (checker.failure.empty() ? std::string("malformed") : checker.failure));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& ex) {
    return fail(std::string("not JSON: ") + ex.what());
  }
}

std::string json_compact(const Json& value) {
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

bool json_is_u64(const Json& v) { return v.is_number_unsigned(); }

bool json_is_i64(const Json& v) {
  // is_number_integer() is also true for unsigned values, so these are bounded first:
  // 9223372036854775807 passes, 9223372036854775808 does not.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

bool json_is_u32(const Json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace orbel
