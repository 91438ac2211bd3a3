#pragma once

#include "platform/displays/ShareableContent.h"

#include <optional>
#include <string>

namespace korvu::platform {

// The displays of a desktop: the active RandR outputs of the X display (each output's id and
// size; the whole screen when RandR lists none). Where no X display is reachable (no DISPLAY,
// a Wayland session without X) there is one virtual display without pixels, so that a machine
// that can record audio still can.
class DesktopShareableContent final : public ShareableContent {
public:
    // `display`: the X display's name; empty: $DISPLAY.
    explicit DesktopShareableContent(std::string display = {});

    Task<std::vector<std::shared_ptr<Display>>> displays() override;

    // What the X display shows now; none when it cannot be opened.
    std::optional<std::vector<std::shared_ptr<Display>>> screens() const;
    static constexpr std::uint32_t virtualDisplayId = 0;

private:
    std::string display_;
};

} // namespace korvu::platform
