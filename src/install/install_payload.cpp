/*
 * Gives the install the pins and resources linked into the running executable.
 */
#include "install/install_payload.hpp"

#include "install/carried_payload.h"
#include "shell/shell.h"

// Weak: only an executable that links a payload defines it.
extern "C" const orbel_carried_payload orbel_carried_pins __attribute__((weak));

namespace orbel {

std::optional<std::span<const unsigned char>> load_carried_resource(std::uint16_t id) {
  const unsigned char* data = nullptr;
  std::uint32_t size = 0;
  // Only 1 counts as found. The span refers to the loader's memory and copies nothing.
  if (load_rcdata(id, &data, &size) != 1) return std::nullopt;
  return std::span<const unsigned char>(data, size);
}

InstallPayload carried_install_payload() {
  InstallPayload payload;
  payload.load = load_carried_resource;
  const orbel_carried_payload* carried = &orbel_carried_pins;
  // An undefined weak symbol has a null address; the pins then stay empty and the size 0, but the
  // loader is set.
  if (carried == nullptr) return payload;
  payload.bundle_pin = carried->bundle_pin;
  payload.model_pin = carried->model_pin;
  payload.expected_commit = carried->expected_commit;
  payload.model_size = carried->model_size;
  return payload;
}

}  // namespace orbel
