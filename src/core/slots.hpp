#pragma once
// The record of which application tree runs: slots.json in the install root.
// Every read and every write passes through `validate_slots`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbel {

inline constexpr std::uint32_t kSlotsFormat = 1;

struct Slots {
  std::uint32_t format = kSlotsFormat;
  std::string mode;  // "slot" or "custom"
  std::string active;
  std::string activePath;  // "app" or "releases/" + commit id
  std::optional<std::string> knownGood;
  std::optional<std::string> knownGoodPath;
  std::optional<std::string> baseRelease;
  std::optional<std::string> baseReleasePath;
  std::optional<std::string> customFallbackFrom;
  std::int64_t updatedAt = 0;  // Unix milliseconds of the last write
};

// No file (or no root folder) gives none; any other failure is an error whose
// text is the system's reason, "not JSON", or the failed rule's text.
Result<std::optional<Slots>> read_slots(const std::filesystem::path& root);

// None when valid, else the text of the first rule that fails.
std::optional<std::string> validate_slots(const Slots& slots);

// The file's form without its final line break.
std::string slots_to_json(const Slots& slots);

// The record, or none when the bytes are not a slots document (before validation).
std::optional<Slots> parse_slots(std::string_view bytes);

Slots clone_slots(const Slots& slots);
bool slots_equal(const Slots& a, const Slots& b);

// "app" whatever the commit, or "releases/" + a commit id equal to `commit`
// when one is given (an empty one never matches).
bool tree_path_matches_commit(std::string_view path, std::optional<std::string_view> commit);

}  // namespace orbel
