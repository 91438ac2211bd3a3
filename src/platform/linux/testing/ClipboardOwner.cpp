#include "platform/linux/testing/ClipboardOwner.h"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <string>

namespace korvu::platform::testing {

using Clock = std::chrono::steady_clock;

ClipboardOwner::ClipboardOwner(std::vector<std::pair<std::string, Data>> targets, Mode mode)
    : x_(XcbConnection::open()), mode_(mode) {
    for (auto& [name, data] : targets)
        targets_.emplace_back(name, std::make_shared<const Data>(std::move(data)));
    start();
}

ClipboardOwner::ClipboardOwner(const std::vector<std::string>& targets,
                               std::shared_ptr<const Data> data, Mode mode)
    : x_(XcbConnection::open()), mode_(mode) {
    for (const std::string& name : targets)
        targets_.emplace_back(name, data);
    start();
}

void ClipboardOwner::start() {
    if (!x_)
        return;
    xcb_connection_t* c = x_->get();
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, x_->root(), 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    for (auto& [name, data] : targets_)
        atoms_.push_back(x_->atom(name));
    const xcb_atom_t clipboard = x_->atom("CLIPBOARD");
    xcb_set_selection_owner(c, window_, clipboard, XCB_CURRENT_TIME);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
    owns = owner && owner->owner == window_;
    thread_ = std::thread([this] { run(); });
}

ClipboardOwner::~ClipboardOwner() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void ClipboardOwner::run() {
    xcb_connection_t* c = x_->get();
    while (!stop_ && !gone_) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            handle(e);
            std::free(e);
            if (gone_)
                break;
        }
        if (gone_)
            break;
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            auto next = std::next(it);
            if (!it->second.waiting && Clock::now() >= it->second.due)
                sendChunk(it->first, it->second);
            it = next;
        }
        xcb_flush(c);
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    if (gone_)
        x_.reset();
}

void ClipboardOwner::listMore(std::size_t n) {
    xcb_connection_t* c = x_->get();
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string name = "x-made-up-target-" + std::to_string(i);
        cookies.push_back(
            xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    }
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(n);
    for (xcb_intern_atom_cookie_t cookie : cookies)
        if (Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr)); reply)
            atoms.push_back(reply->atom);
    std::lock_guard lock(mutex_);
    more_ = std::move(atoms);
}

void ClipboardOwner::sendChunk(std::pair<xcb_window_t, xcb_atom_t> key, Transfer& t) {
    const std::size_t size = mode_ == Mode::trickles ? 1 : chunkBytes;
    const std::size_t n = std::min(size, t.data->size() - t.offset);
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, key.first, key.second, t.type, 8,
                        static_cast<std::uint32_t>(n), t.data->data() + t.offset);
    t.offset += n;
    t.waiting = true;
    if (n == 0)
        transfers_.erase(key);
}

void ClipboardOwner::handle(const void* event) {
    xcb_connection_t* c = x_->get();
    const std::uint8_t kind = static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f;
    if (kind == XCB_SELECTION_CLEAR) {
        cleared = true;
        return;
    }
    if (kind == XCB_PROPERTY_NOTIFY) {
        const auto* e = static_cast<const xcb_property_notify_event_t*>(event);
        auto found = transfers_.find({e->window, e->atom});
        if (e->state == XCB_PROPERTY_DELETE && found != transfers_.end() && found->second.waiting) {
            found->second.waiting = false;
            found->second.due =
                Clock::now() +
                (mode_ == Mode::trickles ? Clock::duration(trickleGap) : Clock::duration::zero());
        }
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
        {
            std::lock_guard lock(mutex_);
            list.insert(list.end(), more_.begin(), more_.end());
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(list.size()), list.data());
    } else {
        property = XCB_ATOM_NONE;
        for (std::size_t i = 0; i < atoms_.size() && property == XCB_ATOM_NONE; ++i) {
            if (atoms_[i] != r->target)
                continue;
            const std::shared_ptr<const Data>& d = targets_[i].second;
            property = r->property;
            if (d->size() <= chunkBytes && mode_ != Mode::trickles) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                                    static_cast<std::uint32_t>(d->size()), d->data());
                continue;
            }
            const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(c, r->requestor, XCB_CW_EVENT_MASK, &mask);
            const auto size = static_cast<std::uint32_t>(d->size());
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, x_->atom("INCR"),
                                32, 1, &size);
            transfers_[{r->requestor, property}] = Transfer{d, r->target, 0, {}, true};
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
