/*
 * Covers a screen with a dim panel and four zones, one of them lit. The zones are created once
 * with the panel; show places them for the given screen and fades the panel in, highlight
 * recolours them as the edge changes, and hide fades the panel out. With reduced motion the fades
 * take no time and the colours change without animation.
 */
#include "bar/DropZoneOverlay.h"

#include "bar/Palette.h"

namespace korvu::bar {

using namespace platform;

std::shared_ptr<DropZoneOverlay> DropZoneOverlay::make() {
    // The constructor is private, so make_shared cannot reach it. Shared ownership is required
    // because hide calls weak_from_this.
    return std::shared_ptr<DropZoneOverlay>(new DropZoneOverlay());
}

DropZoneOverlay::DropZoneOverlay() : panel(Panel::make()), dim(std::make_shared<View>()) {
    panel->setLevel(WindowLevel::belowFloating);
    panel->setNonActivating(true);
    panel->setHasShadow(false);
    // The overlay lets the mouse through, so it does not take events from the drag beneath it.
    panel->setIgnoresMouseEvents(true);
    panel->setContentView(dim);
    dim->layer().setBackgroundColor(Color{0, 0, 0, 0.42});
    for (CompanionEdge edge :
         {CompanionEdge::right, CompanionEdge::left, CompanionEdge::bottom, CompanionEdge::top}) {
        auto zone = std::make_shared<View>();
        zone->layer().setBorderWidth(1.5);
        zone->layer().setCornerRadius(26);
        dim->addSubview(zone);
        zones[edge] = zone;
    }
}

Rect DropZoneOverlay::zoneFrame(CompanionEdge edge, const Screen& screen) {
    const Rect& v = screen.visibleFrame;
    const double w = v.width(), h = v.height();
    // The zones are laid out from the visible frame's corner, while the panel covers the full
    // frame; this offset joins the two. With a visible frame of 1440 by 860 that starts 40 above
    // the screen's bottom, the left zone gets y = 430 - 120 + 40 = 350.
    const Point o = v.origin - screen.frame.origin;
    Rect r;
    switch (edge) {
    case CompanionEdge::right:
        r = makeRect(w - 56, h / 2 - 120, 52, 240);
        break;
    case CompanionEdge::left:
        r = makeRect(4, h / 2 - 120, 52, 240);
        break;
    case CompanionEdge::bottom:
        r = makeRect(w / 2 - 120, 10, 240, 52);
        break;
    case CompanionEdge::top:
        r = makeRect(w / 2 - 120, h - 56, 240, 52);
        break;
    }
    return r.offsetBy(o);
}

void DropZoneOverlay::show(const Screen& on, CompanionEdge current) {
    panel->setFrame(on.frame);
    for (auto& [edge, zone] : zones)
        zone->setFrame(zoneFrame(edge, on));
    // Forgetting the last edge gets past the early return in highlight, so the zones are coloured
    // afresh even for the same edge.
    highlighted.reset();
    highlight(current);
    panel->setAlpha(0);
    panel->orderFront();
    panel->animate({std::nullopt,
                    1.0,
                    desktop().reduceMotion() ? 0.0 : 0.18,
                    TimingCurve::easeInEaseOut(),
                    {}});
}

void DropZoneOverlay::highlight(CompanionEdge e) {
    // Repeated calls with the same edge during a drag do not restart the animations.
    if (highlighted == e)
        return;
    highlighted = e;
    const bool still = desktop().reduceMotion();
    for (auto& [edge, zone] : zones) {
        const bool lit = edge == e;
        const Color fill = lit ? Palette::mint.withAlpha(0.6) : Color::white(1, 0.32);
        const Color border = lit ? Palette::mint : Color::white(1, 0.75);
        if (!still) {
            BasicAnimation a;
            a.keyPath = "backgroundColor";
            a.to = fill;
            a.duration = 0.15;
            zone->layer().addAnimation(a, "backgroundColor");
            BasicAnimation b;
            b.keyPath = "borderColor";
            b.to = border;
            b.duration = 0.15;
            zone->layer().addAnimation(b, "borderColor");
        }
        // The layer gets the final colours in either case; the animation only covers the way
        // there.
        zone->layer().setBackgroundColor(fill);
        zone->layer().setBorderColor(border);
    }
}

void DropZoneOverlay::hide() {
    std::weak_ptr<DropZoneOverlay> weak = weak_from_this();
    panel->animate({std::nullopt, 0.0, desktop().reduceMotion() ? 0.0 : 0.16,
                    TimingCurve::easeInEaseOut(), [weak] {
                        // The fade's end may come after the overlay is gone or has been shown
                        // again, so it holds a weak pointer and orders the panel out only if the
                        // alpha is still 0.
                        if (auto self = weak.lock(); self && self->panel->alpha() == 0)
                            self->panel->orderOut();
                    }});
}

} // namespace korvu::bar
