#pragma once

#include "platform/screenshot/Screenshotter.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {

class XcbConnection;

// Screenshots of an X display: a display filter is a RandR output (by the id the shareable
// content lists; the root's id: the whole root), a window filter an X window: under a
// compositing manager its own pixels (XComposite), covered parts included; without one the part
// of the root it covers now. The root's pixels come through MIT-SHM where the server shares
// memory with this process, else a plain GetImage (a remote display). The cursor is drawn in
// from XFixes where asked. An X display that can be reached is permitted; under a Wayland
// session, whose X server sees only its own clients, every capture is refused.
class X11Screenshotter final : public Screenshotter {
public:
    // None when no X display is reachable.
    static std::shared_ptr<X11Screenshotter> open(const std::string& display = {});
    explicit X11Screenshotter(std::shared_ptr<XcbConnection> connection);
    ~X11Screenshotter() override;

    // Whether screenshots may be taken in this session.
    static bool permitted();

    Task<image::Image> capture(ContentFilter filter, ScreenshotConfiguration config) override;
    // The same, on the calling thread.
    image::Image take(const ContentFilter& filter, const ScreenshotConfiguration& config) const;

    // `picture` fitted into width × height: scaled with its aspect kept and centred on black
    // when `scalesToFit`, else stretched; a zero side takes the picture's own.
    static image::Image fitted(const image::Image& picture, int width, int height,
                               bool scalesToFit);

    // Whether the last picture came through shared memory.
    bool usedSharedMemory() const { return usedShm_.load(); }

private:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Area area(const ContentFilter& filter) const;
    std::optional<image::Image> grabShared(const Area& a) const;
    image::Image grabPlain(const Area& a) const;
    std::optional<image::Image> grabRedirected(std::uint32_t window) const;
    image::Image convert(const std::uint8_t* data, std::size_t length, int width, int height) const;
    void drawCursor(std::vector<std::uint8_t>& rgba, const Area& a) const;

    std::shared_ptr<XcbConnection> connection_;
    bool shm_ = false;
    bool xfixes_ = false;
    bool composite_ = false;
    mutable std::atomic<bool> usedShm_{false};
};

} // namespace korvu::platform
