#pragma once

#include "platform/linux/desktop/XcbConnection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvu::platform::testing {

// Another client of the X display owning its CLIPBOARD, on a thread of its own: answers with
// its targets (and TARGETS), or never, or closes its connection once asked. Its connection
// closes when it goes, and with it the ownership.
class ClipboardOwner {
public:
    using Data = std::vector<std::uint8_t>;
    enum class Mode { answers, silent, diesWhenAsked };

    explicit ClipboardOwner(std::vector<std::pair<std::string, Data>> targets,
                            Mode mode = Mode::answers);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Whether it owned the selection once made.
    bool owns = false;
    // Requests for the selection it was sent, and whether it was taken from it.
    std::atomic<int> requests{0};
    std::atomic<bool> cleared{false};

private:
    void run();
    void handle(const void* event);

    std::shared_ptr<XcbConnection> x_;
    std::vector<std::pair<std::string, Data>> targets_;
    std::vector<xcb_atom_t> atoms_;
    Mode mode_;
    xcb_window_t window_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace korvu::platform::testing
