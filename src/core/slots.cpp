/*
 * Reads, checks and writes the record that names an install root's active, known-good and base
 * trees. read_slots loads the file and passes it through parse_slots, which checks the kinds of
 * the values, and validate_slots, which checks how they relate. A missing file is a success
 * without a record, apart from a damaged one, which is an error. slots_to_json writes the same
 * keys but does not validate, so a caller that needs a readable file must check the record first.
 */
#include "core/slots.hpp"

#include <array>
#include <limits>

#include "core/install_root.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace orbel {

namespace {

constexpr std::string_view kNotJson = "not JSON";
constexpr std::string_view kAppTree = "app";
constexpr std::string_view kReleasesPrefix = "releases/";

// The keys in the record's order, which is also the order of the file and of
// the array form.
constexpr std::array<std::string_view, 10> kKeys = {
    "format",        "mode",          "active",          "activePath",          "knownGood",
    "knownGoodPath", "baseRelease",   "baseReleasePath", "customFallbackFrom",  "updatedAt"};

// Fills the record from the ten values in key order; a null stands for a
// missing value. False when a value has the wrong kind or range.
bool fill_from_values(const std::array<const Json*, 10>& values, Slots& out) {
  // The indexes used in this function are positions in kKeys, so a change of that order must be
  // made here and in slots_to_json too.
  const Json* format = values[0];
  // Negative and fractional numbers fail the kind test. The range test keeps the cast from
  // wrapping: 4294967297 would otherwise become 1.
  if (format == nullptr || !format->is_number_unsigned() ||
      format->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out.format = static_cast<std::uint32_t>(format->get<std::uint64_t>());

  std::string* required[] = {&out.mode, &out.active, &out.activePath};
  for (std::size_t i = 0; i < 3; ++i) {
    const Json* v = values[1 + i];
    if (v == nullptr || !v->is_string()) return false;
    *required[i] = v->get<std::string>();
  }

  std::optional<std::string>* optional[] = {&out.knownGood, &out.knownGoodPath, &out.baseRelease,
                                            &out.baseReleasePath, &out.customFallbackFrom};
  for (std::size_t i = 0; i < 5; ++i) {
    const Json* v = values[4 + i];
    if (v == nullptr || v->is_null()) {
      // A missing key and an explicit null both end up as none.
      optional[i]->reset();
    } else if (v->is_string()) {
      *optional[i] = v->get<std::string>();
    } else {
      return false;
    }
  }

  const Json* updated = values[9];
  if (updated == nullptr) return false;
  // is_number_integer is also true for unsigned values, so this branch with its range check has to
  // come first.
  if (updated->is_number_unsigned()) {
    // 9223372036854775808 is one too many for the signed field and would turn negative in the
    // cast.
    if (updated->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out.updatedAt = static_cast<std::int64_t>(updated->get<std::uint64_t>());
  } else if (updated->is_number_integer()) {
    out.updatedAt = updated->get<std::int64_t>();
  } else {
    return false;
  }
  return true;
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced instead of making dump throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string optional_value(const std::optional<std::string>& text) {
  return text ? json_string(*text) : std::string("null");
}

}  // namespace

bool tree_path_matches_commit(std::string_view path, std::optional<std::string_view> commit) {
  // The app tree's path carries no id, so it matches whatever commit is given.
  if (path == kAppTree) return true;
  if (!path.starts_with(kReleasesPrefix)) return false;
  const std::string_view id = path.substr(kReleasesPrefix.size());
  if (!is_commit_id(id)) return false;
  // Without a commit to compare, a well-formed id is enough.
  return !commit || id == *commit;
}

std::optional<std::string> validate_slots(const Slots& s) {
  // The first broken rule is returned as text, and later rules lean on earlier ones: `active` is
  // known to be a commit before a path is compared with it.
  if (s.format != kSlotsFormat) return "format";
  if (s.mode != "slot" && s.mode != "custom") return "mode";
  if (!is_commit_id(s.active)) return "active is not a commit";
  const bool slot_mode = s.mode == "slot";
  // In slot mode the path is "app" or "releases/" followed by `active` itself. Custom mode passes
  // no commit here, and the next rule then narrows it to "app".
  if (!tree_path_matches_commit(s.activePath,
                                slot_mode ? std::optional<std::string_view>(s.active) : std::nullopt)) {
    return "activePath";
  }
  if (!slot_mode && s.activePath != kAppTree) return "custom mode runs app";
  // This also guards the read of *knownGoodPath below, which tests only knownGood.
  if (s.knownGood.has_value() != s.knownGoodPath.has_value()) return "knownGood and knownGoodPath go together";
  if (s.knownGood) {
    if (!is_commit_id(*s.knownGood)) return "knownGood";
    if (!tree_path_matches_commit(*s.knownGoodPath, std::string_view(*s.knownGood))) return "knownGood";
  }
  if (s.baseRelease && !is_commit_id(*s.baseRelease)) return "baseRelease";
  if (s.baseReleasePath) {
    // Without a baseRelease the path is compared with an empty commit rather than with none, so a
    // path naming some release is refused instead of accepted unchecked.
    const std::string_view base = s.baseRelease ? std::string_view(*s.baseRelease) : std::string_view();
    // "app" needs its own test, since tree_path_matches_commit would accept it.
    if (*s.baseReleasePath == kAppTree || !tree_path_matches_commit(*s.baseReleasePath, base)) {
      return "baseReleasePath";
    }
  }
  if (s.customFallbackFrom && !is_commit_id(*s.customFallbackFrom)) return "customFallbackFrom";
  return std::nullopt;
}

std::string slots_to_json(const Slots& s) {
  // Each entry is finished JSON text, quoted or null as needed, and must stand at the same
  // position as its key in kKeys.
  const std::string values[10] = {
      std::to_string(s.format),          json_string(s.mode),
      json_string(s.active),                  json_string(s.activePath),
      optional_value(s.knownGood),       optional_value(s.knownGoodPath),
      optional_value(s.baseRelease),     optional_value(s.baseReleasePath),
      optional_value(s.customFallbackFrom), std::to_string(s.updatedAt)};
  std::string out = "{\n";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    out += "  \"";
    out += kKeys[i];
    out += "\": ";
    out += values[i];
    out += i + 1 < kKeys.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<Slots> parse_slots(std::string_view bytes) {
  JsonReadOptions options;
  options.refuse_duplicate_keys = true;
  const auto doc = parse_json(bytes, options);
  if (!doc) return std::nullopt;

  // These pointers reach into `doc`, which must stay alive until fill_from_values has copied the
  // values. Entries start as null, so a key that is not found counts as missing; unknown keys are
  // ignored.
  std::array<const Json*, 10> values{};
  if (doc->is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      const auto it = doc->find(std::string(kKeys[i]));
      if (it != doc->end()) values[i] = &*it;
    }
  } else if (doc->is_array() && doc->size() == kKeys.size()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) values[i] = &(*doc)[i];
  } else {
    return std::nullopt;
  }

  Slots slots;
  if (!fill_from_values(values, slots)) return std::nullopt;
  return slots;
}

Result<std::optional<Slots>> read_slots(const std::filesystem::path& root) {
  auto bytes = platform::read_whole_file(InstallLayout{root}.slots_json());
  if (!bytes) {
    // Lets the caller tell a root without a record from one whose record can't be read.
    if (bytes.error().is(ErrorKind::kNotFound)) return std::optional<Slots>();
    return fail(system_error_text(bytes.error().code), bytes.error().code);
  }
  auto slots = parse_slots(*bytes);
  // This text also covers valid JSON of the wrong shape, such as a record without "mode".
  if (!slots) return fail(std::string(kNotJson));
  if (auto rule = validate_slots(*slots)) return fail(*rule);
  return std::optional<Slots>(std::move(*slots));
}

Slots clone_slots(const Slots& slots) { return slots; }

bool slots_equal(const Slots& a, const Slots& b) {
  // A new field must be added here by hand. updatedAt counts too, so records that differ only in
  // time are unequal.
  return a.format == b.format && a.mode == b.mode && a.active == b.active && a.activePath == b.activePath &&
         a.knownGood == b.knownGood && a.knownGoodPath == b.knownGoodPath && a.baseRelease == b.baseRelease &&
         a.baseReleasePath == b.baseReleasePath && a.customFallbackFrom == b.customFallbackFrom &&
         a.updatedAt == b.updatedAt;
}

}  // namespace orbel
