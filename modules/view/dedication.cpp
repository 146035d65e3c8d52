/*
 * Serves the dedication line's path from included data, held in one constant vector, so callers
 * must not free the returned pointer.
 */
#include "view/dedication.h"

#include <cstddef>
#include <vector>

#include "view/view.h"

namespace {

const std::vector<PathCommand> kDedicationPath =
#include "dedication_path.inc"
    ;

}  // namespace

extern "C" const PathCommand* dedication_path(int32_t* count) {
    // Commands beyond the limit stay stored but are not counted.
    const std::size_t n = kDedicationPath.size() < UI_PATH_SCRATCH ? kDedicationPath.size() : std::size_t{UI_PATH_SCRATCH};
    if (count) *count = static_cast<int32_t>(n);
    return kDedicationPath.data();
}
