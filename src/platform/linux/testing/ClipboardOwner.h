#pragma once

#include "platform/linux/desktop/XcbConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvu::platform::testing {

// Another client of the X display owning its CLIPBOARD, on a thread of its own: answers with
// its targets (and TARGETS), data above a chunk by INCR; or never; or closes its connection
// once asked; or trickles every answer by INCR one byte at a time, 0.9 s apart. Its connection
// closes when it goes, and with it the ownership.
class ClipboardOwner {
public:
    using Data = std::vector<std::uint8_t>;
    enum class Mode { answers, silent, diesWhenAsked, trickles };
    static constexpr std::size_t chunkBytes = 256 * 1024;
    static constexpr std::chrono::milliseconds trickleGap{900};

    explicit ClipboardOwner(std::vector<std::pair<std::string, Data>> targets,
                            Mode mode = Mode::answers);
    // Every target answers with the same bytes, held once.
    ClipboardOwner(const std::vector<std::string>& targets, std::shared_ptr<const Data> data,
                   Mode mode = Mode::answers);
    ~ClipboardOwner();
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    // Whether it owned the selection once made.
    bool owns = false;
    // Requests for the selection it was sent, and whether it was taken from it.
    std::atomic<int> requests{0};
    std::atomic<bool> cleared{false};
    // From now on TARGETS lists `n` more targets of made-up names, each its own atom, that no
    // request is answered for.
    void listMore(std::size_t n);

private:
    struct Transfer {
        std::shared_ptr<const Data> data;
        xcb_atom_t type = 0;
        std::size_t offset = 0;
        // When the next chunk goes, once the requestor took the last one.
        std::chrono::steady_clock::time_point due;
        bool waiting = true;
    };
    void start();
    void run();
    void handle(const void* event);
    void sendChunk(std::pair<xcb_window_t, xcb_atom_t> key, Transfer& t);

    std::shared_ptr<XcbConnection> x_;
    std::vector<std::pair<std::string, std::shared_ptr<const Data>>> targets_;
    std::vector<xcb_atom_t> atoms_;
    std::mutex mutex_;
    std::vector<xcb_atom_t> more_;
    Mode mode_;
    xcb_window_t window_ = 0;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace korvu::platform::testing
