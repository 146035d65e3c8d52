#pragma once
// Whether a found release may be staged: the hybrid signature over its
// checksum list with the one-way post-quantum requirement, and the publisher
// of the downloaded launcher; then the move into the staged place.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/install_root.hpp"
#include "update/update_settings.hpp"

namespace orbel {

// Held while a download is verified and staged, and while the post-quantum
// marker is written.
std::mutex& staging_lock();
// The version this process staged; 0 for none. Changed only under staging_lock.
std::atomic<std::uint64_t>& staged_version();

// The marker's content.
inline constexpr std::string_view kHybridMarkerText = "ed25519+mldsa65\n";

// -1 refused, 0 unsigned (acceptable only while no marker exists), 1 valid.
// `sums` is the checksum list's bytes as served.
int verify_hybrid_release(const InstallLayout& layout, const std::string& base_url, std::uint64_t version,
                          std::string_view sums, const UpdateSettings& settings);

// True when the marker exists or cannot be looked up for another reason than
// its absence.
bool hybrid_required(const InstallLayout& layout);

// Once the marker exists, a staged launcher whose sidecar does not hold its
// digest is removed. Call with staging_lock held.
void remove_unverified_staged_launcher(const InstallLayout& layout);

// Checks the publisher and the version of the download and moves it to the
// staged place. Call with staging_lock held. The error is logged after "update: ".
std::expected<std::filesystem::path, std::string> verify_and_stage_update(const InstallLayout& layout,
                                                                          const std::filesystem::path& download,
                                                                          std::uint64_t version,
                                                                          const UpdateSettings& settings);

// The comparison form of a publisher name: lower case, "," and "." dropped,
// each run of white space one space, none at either end.
std::string normalize_publisher(std::string_view name);

// The publisher expected when the settings name none.
inline constexpr std::string_view kBuiltInPublisher = "Pelora Labs, Inc.";

}  // namespace orbel
