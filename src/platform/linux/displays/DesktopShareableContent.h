#pragma once

#include "platform/displays/ShareableContent.h"

#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {

class XcbConnection;

// The displays of a desktop: the X display's RandR monitors (the active outputs before RandR
// 1.5), each with its id and frame; the whole screen when RandR lists none. Where no X display is
// reachable (no DISPLAY, a Wayland session without X) there is one virtual display without pixels,
// so that a machine that can record audio still can.
class DesktopShareableContent final : public ShareableContent {
public:
    // `display`: the X display's name; empty: $DISPLAY. Each listing opens its own connection.
    explicit DesktopShareableContent(std::string display = {});
    // Listings ask over `connection` (none: no display is reachable).
    explicit DesktopShareableContent(std::shared_ptr<XcbConnection> connection);

    Task<std::vector<std::shared_ptr<Display>>> displays() override;

    // What the X display shows now; none when it cannot be reached.
    std::optional<std::vector<std::shared_ptr<Display>>> screens() const;

    static constexpr std::uint32_t virtualDisplayId = 0;

private:
    std::string display_;
    std::shared_ptr<XcbConnection> connection_;
    bool shared_ = false;
};

} // namespace korvu::platform
