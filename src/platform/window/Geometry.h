#pragma once

#include <optional>

namespace korvu::platform {

// Points; the origin is the top-left corner, y grows downwards.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;
    bool contains(Point p) const {
        return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width &&
               p.y < origin.y + size.height;
    }
    bool operator==(const Rect&) const = default;
};

struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;
};

// Where a view sits in its window's content: the edges pinned to the content's edges, and a
// fixed height when set (an unpinned bottom then follows from the top).
struct Anchors {
    bool top = true;
    bool leading = true;
    bool trailing = true;
    bool bottom = true;
    std::optional<double> height;

    static Anchors fill() { return {}; }
    static Anchors topStrip(double height) { return {true, true, true, false, height}; }
    bool operator==(const Anchors&) const = default;
};

// The frame `anchors` give a view in content of `content` size.
inline Rect layout(const Anchors& anchors, Size content) {
    Rect frame;
    frame.size.width = content.width;
    if (anchors.height) {
        frame.size.height = *anchors.height;
        if (!anchors.top && anchors.bottom)
            frame.origin.y = content.height - *anchors.height;
    } else {
        frame.size.height = content.height;
    }
    return frame;
}

} // namespace korvu::platform
