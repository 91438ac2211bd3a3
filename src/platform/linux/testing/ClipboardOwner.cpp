/*
 * Takes the CLIPBOARD selection with an invisible window and serves it from a thread. The
 * constructor makes its X requests before the thread starts; from then on run() waits on the
 * connection and passes events to handle(), which counts the requests and answers them as the mode
 * says. The destructor raises stop_ and joins, so it may wait for one 20 ms poll to end.
 */
#include "platform/linux/testing/ClipboardOwner.h"

#include <cstdlib>
#include <poll.h>

namespace korvu::platform::testing {

ClipboardOwner::ClipboardOwner(std::vector<std::pair<std::string, Data>> targets, Mode mode)
    : x_(XcbConnection::open()), targets_(std::move(targets)), mode_(mode) {
    if (!x_)
        return;
    xcb_connection_t* c = x_->get();
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // atoms_ runs parallel to targets_: handle() finds an atom's index here and takes the data at
    // the same index there.
    for (auto& [name, data] : targets_)
        atoms_.push_back(x_->atom(name));
    const xcb_atom_t clipboard = x_->atom("CLIPBOARD");
    xcb_set_selection_owner(c, window_, clipboard, XCB_CURRENT_TIME);
    // Setting the owner has no reply of its own. Asking for the owner flushes the request and
    // tells whether the server accepted it.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    owns = owner && owner->owner == window_;
    thread_ = std::thread([this] { run(); });
}

ClipboardOwner::~ClipboardOwner() {
    stop_ = true;
    // Without a display no thread was started, and joining would throw.
    if (thread_.joinable())
        thread_.join();
}

void ClipboardOwner::run() {
    xcb_connection_t* c = x_->get();
    while (!stop_ && !gone_) {
        // Events already read into xcb's own queue do not make the descriptor readable, so the
        // queue is drained before polling.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            handle(e);
            std::free(e);
            if (gone_)
                break;
        }
        if (gone_)
            break;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    // Given up only after the loop, because the loop still uses c after handle() returns.
    if (gone_)
        x_.reset();
}

void ClipboardOwner::handle(const void* event) {
    xcb_connection_t* c = x_->get();
    // The top bit only marks events sent by another client, so it is masked off before comparing.
    const std::uint8_t kind = static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f;
    if (kind == XCB_SELECTION_CLEAR) {
        cleared = true;
        return;
    }
    if (kind != XCB_SELECTION_REQUEST)
        return;
    ++requests;
    if (mode_ == Mode::diesWhenAsked) {
        gone_ = true;
        return;
    }
    if (mode_ == Mode::silent)
        return;
    const auto* r = static_cast<const xcb_selection_request_event_t*>(event);
    xcb_atom_t property = r->property;
    if (r->target == x_->atom("TARGETS")) {
        std::vector<xcb_atom_t> list = atoms_;
        list.push_back(x_->atom("TARGETS"));
        list.push_back(x_->atom("TIMESTAMP"));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
    } else {
        // A notification with no property tells the requestor that the conversion was refused;
        // this stands unless a target matches below.
        property = XCB_ATOM_NONE;
        for (std::size_t i = 0; i < atoms_.size(); ++i)
            if (atoms_[i] == r->target) {
                const Data& d = targets_[i].second;
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, r->property, r->target,
                                    8, static_cast<std::uint32_t>(d.size()), d.data());
                property = r->property;
            }
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = property;
    xcb_send_event(c, 0, r->requestor, 0, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
}

} // namespace korvu::platform::testing
