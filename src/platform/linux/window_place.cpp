#include "platform/linux/window_place.hpp"

#include <algorithm>

namespace orbel::platform {
namespace {

bool holds(const ScreenRect& r, ScreenPoint p) { return p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h; }

std::optional<ScreenRect> overlap(const ScreenRect& a, const ScreenRect& b) {
  const long left = std::max(a.x, b.x);
  const long top = std::max(a.y, b.y);
  const long right = std::min(a.x + a.w, b.x + b.w);
  const long bottom = std::min(a.y + a.h, b.y + b.h);
  if (right <= left || bottom <= top) return std::nullopt;
  return ScreenRect{left, top, right - left, bottom - top};
}

}  // namespace

ScreenRect placement_area(std::span<const Monitor> monitors, std::optional<ScreenPoint> pointer,
                          std::optional<ScreenRect> work_area, const ScreenRect& screen) {
  auto usable = [](const Monitor& m) { return m.area.w > 0 && m.area.h > 0; };
  const Monitor* chosen = nullptr;
  if (pointer) {
    for (const Monitor& m : monitors) {
      if (usable(m) && holds(m.area, *pointer)) {
        chosen = &m;
        break;
      }
    }
  }
  for (const Monitor& m : monitors) {
    if (chosen != nullptr) break;
    if (usable(m) && m.primary) chosen = &m;
  }
  for (const Monitor& m : monitors) {
    if (chosen != nullptr) break;
    if (usable(m)) chosen = &m;
  }
  if (chosen == nullptr) return work_area ? *work_area : screen;
  // The desktop publishes one work area over all monitors; a monitor's free
  // part is where the two meet.
  if (work_area) {
    if (auto free = overlap(chosen->area, *work_area)) return *free;
  }
  return chosen->area;
}

ScreenPoint centred_in(const ScreenRect& area, long width, long height) {
  // (left + right - width) / 2, as the halving of a window wider than the
  // area rounds toward zero.
  return ScreenPoint{(2 * area.x + area.w - width) / 2, (2 * area.y + area.h - height) / 2};
}

}  // namespace orbel::platform
