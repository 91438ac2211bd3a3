#pragma once

#include "bar/CompanionState.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/Panel.h"

#include <map>
#include <memory>
#include <optional>

namespace korvu::bar {

// The dimmed full-screen overlay shown while the bar is dragged: one zone per edge, the edge
// the bar would dock to lit. Main thread only; made with `make`.
class DropZoneOverlay : public std::enable_shared_from_this<DropZoneOverlay> {
public:
    static std::shared_ptr<DropZoneOverlay> make();

    void show(const platform::Screen& on, CompanionEdge current);
    void highlight(CompanionEdge edge);
    void hide();
    // A zone's frame in the overlay for a screen (Part of the look: fixed sizes).
    static platform::Rect zoneFrame(CompanionEdge edge, const platform::Screen& screen);

    std::shared_ptr<platform::Panel> panel;
    std::shared_ptr<platform::View> dim;
    std::map<CompanionEdge, std::shared_ptr<platform::View>> zones;
    std::optional<CompanionEdge> highlighted;

private:
    DropZoneOverlay();
};

} // namespace korvu::bar
