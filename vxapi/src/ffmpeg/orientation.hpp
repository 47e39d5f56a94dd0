#pragma once
// Quarter-turn orientation of a picture and the pixel geometry that goes with it.

#include <cstdint>

namespace vx::ffmpeg {

// How a stored picture is shown: mirrored left to right first (when `mirror`), then turned
// clockwise by `turns` quarter turns.
struct Orientation {
    bool mirror = false;
    int turns = 0;  // 0..3
    friend bool operator==(const Orientation&, const Orientation&) = default;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Nearest quarter turns (0..3) of a clockwise angle in degrees; -90 is 3, 450 is 1.
int quarter_turns(int32_t degrees);

// The orientation of EXIF tag Orientation (1..8); anything else is upright.
Orientation exif_orientation(int tag);

// `first`, then `second` turned on top of it.
Orientation then_turn(Orientation first, int turns);

Size shown_size(Orientation orientation, Size stored);

// Where the stored pixel `p` of a picture of size `stored` lands when shown.
Point to_shown(Orientation orientation, Size stored, Point p);

// The stored pixels that show as `shown` (a rectangle inside the shown picture).
Rect to_stored(Orientation orientation, Size stored, Rect shown);

// The rectangle that remains of a picture of `size` after cutting the insets (in pixels, rounded to
// whole pixels; negative or NaN insets count as none). At least one pixel remains on each axis.
Rect inset_rect(Size size, float top, float bottom, float left, float right);

}  // namespace vx::ffmpeg
