/*
 * Holds the easing curves and the two palettes, and works out animated floats from a clock. An
 * AnimValue keeps its endpoints, start, duration and curve; nothing advances it, so anim_value
 * computes the value for whatever time it is given. anim_retarget starts a new run from the value
 * reached so far, which avoids a jump when the target changes midway.
 */
#include <cmath>
#include <limits>

#include "view/view.h"
#include "view/view_model.h"

extern "C" {

const float UI_CURVE_A[4] = {0.25f, 0.1f, 0.25f, 1.0f};
const float UI_CURVE_B[4] = {0.2f, 0.8f, 0.2f, 1.0f};
const float UI_CURVE_C[4] = {0.0f, 0.0f, 0.58f, 1.0f};

const Rgba UI_PALETTE_LIGHT[UI_PALETTE_SIZE] = {
    {0.99216f, 0.99216f, 0.98431f, 1.0f},  {0.07843f, 0.07843f, 0.07451f, 1.0f},
    {0.07843f, 0.07843f, 0.07451f, 0.52f}, {0.07843f, 0.07843f, 0.07451f, 0.34f},
    {0.07843f, 0.07843f, 0.07451f, 0.09f}, {0.07843f, 0.07843f, 0.07451f, 0.05f},
    {0.07843f, 0.07843f, 0.07451f, 0.09f}, {0.07843f, 0.07843f, 0.07451f, 1.0f},
    {0.99216f, 0.99216f, 0.98431f, 1.0f},  {0.16863f, 0.16863f, 0.16078f, 1.0f},
    {0.78431f, 0.2549f, 0.18431f, 1.0f},   {0.78431f, 0.2549f, 0.18431f, 0.08f},
};

const Rgba UI_PALETTE_DARK[UI_PALETTE_SIZE] = {
    {0.11373f, 0.1098f, 0.11373f, 1.0f},   {0.95686f, 0.95294f, 0.93333f, 1.0f},
    {0.99216f, 0.95686f, 0.8902f, 0.68f},  {0.99216f, 0.95686f, 0.8902f, 0.48f},
    {0.95686f, 0.95294f, 0.93333f, 0.09f}, {0.95686f, 0.95294f, 0.93333f, 0.06f},
    {0.95686f, 0.95294f, 0.93333f, 0.11f}, {1.0f, 0.81176f, 0.3451f, 1.0f},
    {0.05882f, 0.05882f, 0.05098f, 1.0f},  {1.0f, 0.87059f, 0.52157f, 1.0f},
    {0.93725f, 0.41961f, 0.3451f, 1.0f},   {0.93725f, 0.41961f, 0.3451f, 0.12f},
};

float anim_value(const AnimValue* anim, double now) {
    if (!anim) return 0.0f;
    // The negated test sends a zero, negative or NaN duration straight to the target, even before
    // the start time.
    if (!(anim->duration > 0.0f) || now >= anim->start + anim->duration) return anim->to;
    if (now <= anim->start) return anim->from;
    const float t = static_cast<float>((now - anim->start) / anim->duration);
    float y;
    if (t <= std::numeric_limits<float>::min()) {
        y = 0.0f;
    } else if (t >= 0.99999997f) {
        y = 1.0f;
    } else if (!anim->curve) {
        y = t;
    } else {
        // The curve is a cubic Bezier from (0, 0) to (1, 1) with time as x, so the loop bisects
        // for the u whose x equals t. With UI_CURVE_C and t = 0.5, u = 0.5 gives x = 0.3425, too
        // small, so lo becomes 0.5 and u 0.75.
        const float x1 = anim->curve[0], y1 = anim->curve[1], x2 = anim->curve[2], y2 = anim->curve[3];
        float u = t, lo = 0.0f, hi = 1.0f;
        constexpr int kSolveSteps = 24;
        constexpr float kSolveTolerance = 0.00001f;
        for (int step = 0; step < kSolveSteps; ++step) {
            const float v = 1.0f - u;
            const float x = 3.0f * v * v * u * x1 + 3.0f * v * u * u * x2 + u * u * u;
            if (std::fabs(x - t) < kSolveTolerance) break;
            if (x >= t)
                hi = u;
            else
                lo = u;
            u = (lo + hi) / 2.0f;
        }
        const float v = 1.0f - u;
        y = 3.0f * v * v * u * y1 + 3.0f * v * u * u * y2 + u * u * u;
    }
    return anim->from + (anim->to - anim->from) * y;
}

// Repeating the current target leaves the run, its duration and its curve alone. The curve pointer
// is stored, not copied, so its four floats must outlive the animation.
void anim_retarget(AnimValue* anim, float target, double now, float duration, const float* curve) {
    // A NaN on either side never compares equal, so it always restarts.
    if (anim->to == target) return;
    // This has to come first: anim_value still needs the old target, start, duration and curve.
    anim->from = anim_value(anim, now);
    anim->to = target;
    anim->start = now;
    anim->duration = duration;
    anim->curve = curve;
}

// The end time is excluded, in step with anim_value, which already returns the target there.
int32_t anim_running(const AnimValue* anim, double now) {
    return anim->duration > 0.0f && now >= anim->start && now < anim->start + anim->duration &&
           anim->from != anim->to;
}

}  // extern "C"
