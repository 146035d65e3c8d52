#pragma once
// What the install needs to know about the payload it carries: the pins, the
// model's size, the expected commit, and how the resources are read. The
// build compiles the real values in; tests hand in payloads of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace orbel {

inline constexpr std::uint16_t kBundleResourceId = 201;
inline constexpr std::uint16_t kModelResourceId = 202;
inline constexpr const char* kBundleBranch = "private-edition";

using ResourceLoader =
    std::function<std::optional<std::span<const unsigned char>>(std::uint16_t id)>;

struct InstallPayload {
  std::string bundle_pin;
  std::string model_pin;
  std::string expected_commit;
  std::uint64_t model_size = 0;
  ResourceLoader load;
};

// The payload linked into this executable; empty pins and a loader that
// finds nothing when none is.
InstallPayload carried_install_payload();

// `load_rcdata` of the shell module as a loader.
std::optional<std::span<const unsigned char>> load_carried_resource(std::uint16_t id);

}  // namespace orbel
