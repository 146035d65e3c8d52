// Any bytes read as the slots record: no crash; a record that passes the
// rules is written and read back equal, and still passes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/slots.hpp"
#include "support/scratch.hpp"

using orbel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto slots = orbel::parse_slots(bytes);
  if (!slots || orbel::validate_slots(*slots)) return 0;
  (void)orbel::tree_path_matches_commit(slots->activePath, slots->active);
  const auto again = orbel::parse_slots(orbel::slots_to_json(*slots));
  check(again.has_value() && orbel::slots_equal(*again, *slots) && !orbel::validate_slots(*again));
  return 0;
}
