#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace korvu::platform {

// Points. Screens, panels and the views in them put the origin at the bottom-left with y growing
// upwards (no view is flipped); screen rectangles are global, with the origin at the bottom-left
// of the primary screen. A main `Window` lays its content out from the top: there the origin is
// the top-left corner and y grows downwards.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
    Point operator+(Point o) const { return {x + o.x, y + o.y}; }
    Point operator-(Point o) const { return {x - o.x, y - o.y}; }
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

// Insets of a rectangle's four edges, in the order top, left, bottom, right.
struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }

    bool contains(Point p) const {
        return p.x >= origin.x && p.y >= origin.y && p.x < origin.x + size.width &&
               p.y < origin.y + size.height;
    }
    // Whether `r` lies wholly inside (edges may touch).
    bool contains(const Rect& r) const {
        return r.minX() >= minX() && r.minY() >= minY() && r.maxX() <= maxX() && r.maxY() <= maxY();
    }
    Rect offsetBy(double dx, double dy) const { return {{origin.x + dx, origin.y + dy}, size}; }
    Rect offsetBy(Point d) const { return offsetBy(d.x, d.y); }
    Rect insetBy(double dx, double dy) const {
        return {{origin.x + dx, origin.y + dy}, {size.width - 2 * dx, size.height - 2 * dy}};
    }
    // The rectangle inside these insets (y up: `bottom` raises the origin).
    Rect inset(const EdgeInsets& e) const {
        return {{origin.x + e.left, origin.y + e.bottom},
                {size.width - e.left - e.right, size.height - e.top - e.bottom}};
    }
    // The rectangle these insets were taken from.
    Rect outset(const EdgeInsets& e) const {
        return {{origin.x - e.left, origin.y - e.bottom},
                {size.width + e.left + e.right, size.height + e.top + e.bottom}};
    }
    // The smallest rectangle holding both; an empty operand counts as nothing.
    Rect unionWith(const Rect& r) const {
        if (r.isEmpty())
            return *this;
        if (isEmpty())
            return r;
        const double x0 = std::min(minX(), r.minX()), y0 = std::min(minY(), r.minY());
        const double x1 = std::max(maxX(), r.maxX()), y1 = std::max(maxY(), r.maxY());
        return {{x0, y0}, {x1 - x0, y1 - y0}};
    }
    bool operator==(const Rect&) const = default;
};

inline Rect makeRect(double x, double y, double width, double height) {
    return {{x, y}, {width, height}};
}

// Each dimension raised to the next whole point.
inline Size ceilSize(Size s) {
    return {std::ceil(s.width), std::ceil(s.height)};
}

// An affine transform p' = (a·x + c·y + tx, b·x + d·y + ty).
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    // Scales by `s` about `center`: translate to the centre, scale, translate back.
    static AffineTransform scale(double s, Point center) {
        return translation(center.x, center.y)
            .concat(scale(s, s))
            .concat(translation(-center.x, -center.y));
    }
    // This transform applied after `inner`.
    AffineTransform concat(const AffineTransform& inner) const {
        return {a * inner.a + c * inner.b,        b * inner.a + d * inner.b,
                a * inner.c + c * inner.d,        b * inner.c + d * inner.d,
                a * inner.tx + c * inner.ty + tx, b * inner.tx + d * inner.ty + ty};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    bool isIdentity() const { return *this == AffineTransform{}; }
    bool operator==(const AffineTransform&) const = default;
};

// Components 0 to 1, not premultiplied, sRGB.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const Color&) const = default;

    static Color white(double white, double alpha = 1) { return {white, white, white, alpha}; }
    static Color clear() { return {0, 0, 0, 0}; }
    Color withAlpha(double a) const { return {red, green, blue, a}; }
    // `fraction` of the way toward `other` (alpha included).
    Color blended(double fraction, const Color& other) const {
        const auto mix = [fraction](double p, double q) { return p + (q - p) * fraction; };
        return {mix(red, other.red), mix(green, other.green), mix(blue, other.blue),
                mix(alpha, other.alpha)};
    }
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

// The frame `anchors` give a view in content of `content` size (a main window's content
// coordinates: origin top-left).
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
