#include <cstdint>

#include "shell/shell.h"

// Defined by the resource table the build links into the executable. Weak,
// so a program without a payload (most tests) links and finds nothing.
extern "C" const orbel_rcdata_entry orbel_rcdata_table[] __attribute__((weak));

extern "C" int load_rcdata(uint16_t id, const unsigned char** data, uint32_t* size) noexcept {
  *data = nullptr;
  *size = 0;
  const orbel_rcdata_entry* row = orbel_rcdata_table;
  if (row == nullptr || id == 0) return 0;
  for (; row->id != 0; ++row) {
    if (row->id != id) continue;
    const auto length = static_cast<std::uint64_t>(row->end - row->begin);
    if (length > UINT32_MAX) return 0;
    *data = row->begin;
    *size = static_cast<uint32_t>(length);
    return 1;
  }
  return 0;
}
