#include "platform/linux/displays/DesktopShareableContent.h"

#include "core/async/Await.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <cstdlib>
#include <optional>

namespace korvu::platform {

DesktopShareableContent::DesktopShareableContent(std::string display)
    : display_(std::move(display)) {}

std::optional<std::vector<std::shared_ptr<Display>>> DesktopShareableContent::screens() const {
    const char* name = display_.empty() ? std::getenv("DISPLAY") : display_.c_str();
    if (!name || !*name)
        return std::nullopt;
    ::Display* x = XOpenDisplay(name);
    if (!x)
        return std::nullopt;
    std::vector<std::shared_ptr<Display>> found;
    const Window root = DefaultRootWindow(x);
    int eventBase = 0, errorBase = 0;
    if (XRRQueryExtension(x, &eventBase, &errorBase)) {
        if (XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root)) {
            for (int i = 0; i < resources->noutput; ++i) {
                XRROutputInfo* output = XRRGetOutputInfo(x, resources, resources->outputs[i]);
                if (!output)
                    continue;
                if (output->connection == RR_Connected && output->crtc) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(x, resources, output->crtc)) {
                        if (crtc->width > 0 && crtc->height > 0)
                            found.push_back(std::make_shared<Display>(
                                static_cast<std::uint32_t>(resources->outputs[i]),
                                static_cast<int>(crtc->width), static_cast<int>(crtc->height)));
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(resources);
        }
    }
    if (found.empty()) {
        const int screen = DefaultScreen(x);
        found.push_back(std::make_shared<Display>(
            static_cast<std::uint32_t>(root), DisplayWidth(x, screen), DisplayHeight(x, screen)));
    }
    XCloseDisplay(x);
    return found;
}

Task<std::vector<std::shared_ptr<Display>>> DesktopShareableContent::displays() {
    std::string display = display_;
    auto read = [display] { return DesktopShareableContent(display).screens(); };
    auto listed = co_await blocking(std::move(read));
    if (listed && !listed->empty())
        co_return *listed;
    co_return std::vector<std::shared_ptr<Display>>{
        std::make_shared<Display>(virtualDisplayId, 0, 0)};
}

} // namespace korvu::platform
