#pragma once

#include "platform/pasteboard/InMemoryPasteboard.h"
#include "platform/pasteboard/Pasteboard.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace korvu::platform {

class XcbConnection;

// An X selection (the desktop's CLIPBOARD) as a pasteboard. Written contents are served by a
// window of our own on a connection and thread of their own, so another client's slow read
// never holds up the caller; large data goes by INCR. Reads convert from the current owner on a
// second connection, bounded by `readTimeout`: a dead or slow owner gives "cannot be read".
// X holds one item per selection: while we own it every item we wrote is readable here, others
// see the first. Contents held by another window of this process (GTK's clipboard) cannot be
// read here: that owner answers on the main loop a reader may be blocking. The change count moves
// with our writes, with every other owner (XFixes) and when the selection is taken from us.
class X11Pasteboard final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds readTimeout{1000};
    // Data above this size goes in INCR chunks of this size.
    static constexpr std::size_t chunkBytes = 256 * 1024;
    // Larger contents are neither written nor read.
    static constexpr std::size_t maxBytes = 64u << 20;

    // None when the display cannot be reached; `display` empty: $DISPLAY.
    static std::shared_ptr<X11Pasteboard> open(const std::string& display = {},
                                               const std::string& selection = "CLIPBOARD");
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t changeCount() const override;
    std::int64_t clearContents() override;
    bool writeItems(std::vector<Item> items) override;
    std::size_t itemCount() const override;
    std::vector<std::string> types(std::size_t item) const override;
    std::optional<Data> data(std::size_t item, std::string_view type) const override;

    // Whether the selection is ours now (as far as the server has told us).
    bool owned() const;

    // The X targets a type is offered as, and the type an X target is read as (empty for the
    // selection's own bookkeeping targets).
    static std::vector<std::string> targetsOf(std::string_view type);
    static std::string typeOf(std::string_view target);

private:
    struct Transfer;
    X11Pasteboard(std::shared_ptr<XcbConnection> server, std::shared_ptr<XcbConnection> reader,
                  const std::string& selection);
    bool own(std::vector<Item> items);
    void run();
    void handle(xcb_generic_event_t* event);
    void serve(const xcb_selection_request_event_t& request);
    bool sendChunk(Transfer& transfer);
    // A conversion of the selection to `target` by its current owner.
    std::optional<Data> convert(const std::string& target, xcb_atom_t* type = nullptr) const;
    bool waitFor(const std::function<bool(xcb_generic_event_t*)>& wanted,
                 std::chrono::steady_clock::time_point deadline, bool* ownerGone) const;
    void newRequestor() const;

    std::shared_ptr<XcbConnection> server_;
    std::shared_ptr<XcbConnection> reader_;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::uint8_t xfixesEvent_ = 0;
    bool xfixes_ = false;
    std::uint32_t chunk_ = chunkBytes;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    bool owned_ = false;
    std::int64_t changeCount_ = 0;
    xcb_timestamp_t ownedSince_ = XCB_CURRENT_TIME;

    // Reads, one at a time, on the reader's connection and window.
    mutable std::mutex readMutex_;
    mutable xcb_window_t requestor_ = XCB_WINDOW_NONE;
    mutable std::uint8_t readerXfixesEvent_ = 0;
    // An owner that did not answer in time, and when: not asked again for a while.
    mutable std::optional<std::pair<xcb_window_t, std::chrono::steady_clock::time_point>> silent_;

    std::map<std::pair<xcb_window_t, xcb_atom_t>, std::unique_ptr<Transfer>> transfers_;
    std::thread thread_;
};

// The general pasteboard on the X selection; named pasteboards live in this process only.
class X11Pasteboards final : public Pasteboards {
public:
    static std::shared_ptr<X11Pasteboards> open(const std::string& display = {});
    std::shared_ptr<Pasteboard> general() override { return general_; }
    std::shared_ptr<Pasteboard> named(const std::string& name) override {
        return named_.named(name);
    }
    void release(const std::string& name) override { named_.release(name); }

private:
    explicit X11Pasteboards(std::shared_ptr<X11Pasteboard> general)
        : general_(std::move(general)) {}
    std::shared_ptr<X11Pasteboard> general_;
    InMemoryPasteboards named_;
};

} // namespace korvu::platform
