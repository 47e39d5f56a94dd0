#include "orientation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace vx::ffmpeg {
namespace {

// One clockwise quarter turn of pixel `p` in a picture of `size`.
Point turn_once(Size size, Point p) { return {size.height - 1 - p.y, p.x}; }
// One counter-clockwise quarter turn of pixel `p` in a picture of `size`.
Point unturn_once(Size size, Point p) { return {p.y, size.width - 1 - p.x}; }

Point to_stored_point(Orientation orientation, Size stored, Point p) {
    // Undo the turns in the shown picture's frame, last turn first.
    for (int i = orientation.turns; i > 0; --i) {
        const Size before = shown_size({false, i - 1}, stored);
        const Size after{before.height, before.width};
        p = unturn_once(after, p);
    }
    if (orientation.mirror) p.x = stored.width - 1 - p.x;
    return p;
}

int whole_pixels(float inset, int limit) {
    if (!(inset > 0.0f)) return 0;  // negative or NaN
    if (inset >= static_cast<float>(limit)) return limit;
    return static_cast<int>(std::lround(inset));
}

// Cuts `low` and `high` pixels off an axis of `length`, keeping at least one pixel. Each cut may be
// as long as the axis, so their sum needs more than an int.
std::pair<int, int> cut(int length, float low_inset, float high_inset) {
    const int low = whole_pixels(low_inset, length);
    const int high = whole_pixels(high_inset, length);
    if (std::int64_t{low} + high < length) return {low, length - low - high};
    return {std::min(low, length - 1), 1};
}

}  // namespace

int quarter_turns(int32_t degrees) {
    const long long turns = (static_cast<long long>(degrees) + 45) / 90 - ((static_cast<long long>(degrees) + 45) % 90 < 0 ? 1 : 0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

Orientation exif_orientation(int tag) {
    switch (tag) {
        case 2: return {true, 0};
        case 3: return {false, 2};
        case 4: return {true, 2};
        case 5: return {true, 3};
        case 6: return {false, 1};
        case 7: return {true, 1};
        case 8: return {false, 3};
        default: return {false, 0};
    }
}

Orientation then_turn(Orientation first, int turns) { return {first.mirror, (first.turns + turns) % 4}; }

Size shown_size(Orientation orientation, Size stored) {
    return orientation.turns % 2 == 0 ? stored : Size{stored.height, stored.width};
}

Point to_shown(Orientation orientation, Size stored, Point p) {
    if (orientation.mirror) p.x = stored.width - 1 - p.x;
    Size size = stored;
    for (int i = 0; i < orientation.turns; ++i) {
        p = turn_once(size, p);
        size = {size.height, size.width};
    }
    return p;
}

Rect to_stored(Orientation orientation, Size stored, Rect shown) {
    const Point a = to_stored_point(orientation, stored, {shown.x, shown.y});
    const Point b = to_stored_point(orientation, stored, {shown.x + shown.width - 1, shown.y + shown.height - 1});
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x, b.x) - x0 + 1, std::max(a.y, b.y) - y0 + 1};
}

Rect inset_rect(Size size, float top, float bottom, float left, float right) {
    const auto [x, width] = cut(size.width, left, right);
    const auto [y, height] = cut(size.height, top, bottom);
    return {x, y, width, height};
}

}  // namespace vx::ffmpeg
