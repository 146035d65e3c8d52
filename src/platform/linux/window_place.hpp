#pragma once
// Where the launcher's window opens: centred on the monitor under the
// pointer, inside the part of it that the desktop's panels leave free.

#include <optional>
#include <span>

namespace orbel::platform {

struct ScreenRect {
  long x = 0;
  long y = 0;
  long w = 0;
  long h = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Monitor {
  ScreenRect area;
  bool primary = false;
};

struct ScreenPoint {
  long x = 0;
  long y = 0;
};

// The area to centre in: the monitor that holds `pointer` (else the primary
// one, else the first), cut to `work_area` when they overlap. Without
// monitors, the work area, and without one either, the whole screen.
ScreenRect placement_area(std::span<const Monitor> monitors, std::optional<ScreenPoint> pointer,
                          std::optional<ScreenRect> work_area, const ScreenRect& screen);

// The top-left corner that centres a `width` by `height` window in `area`.
ScreenPoint centred_in(const ScreenRect& area, long width, long height);

}  // namespace orbel::platform
