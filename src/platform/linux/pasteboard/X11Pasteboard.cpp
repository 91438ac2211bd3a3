/*
 * Offers contents on an X selection and reads those of other owners, over two connections. Writes
 * go through own(), which stores the items and takes the selection; the thread in run() then
 * answers other clients through handle(), serve() and sendChunk(). Reads use the stored items
 * while we own the selection and otherwise go through convert() and waitFor() on the reader
 * connection. mutex_ guards the items, ownership and change count that callers share with the
 * thread; readMutex_ admits one conversion at a time. The outgoing transfers are touched by the
 * thread alone and need no lock.
 */
#include "platform/linux/pasteboard/X11Pasteboard.h"

#include "platform/linux/desktop/XcbConnection.h"

#include <algorithm>
#include <cstring>
#include <poll.h>
#include <span>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

namespace korvu::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long a requestor may leave an INCR transfer waiting before it is dropped.
constexpr std::chrono::seconds transferIdle{5};
// Each transfer holds its own copy of the data, so this also bounds the memory slow requestors can
// tie up; serve() refuses large requests beyond it.
constexpr std::size_t maxTransfers = 32;
// The property on our own requestor window into which another owner writes its answer.
constexpr const char* propertyName = "KORVU_SELECTION";
// How long an owner that let a read time out is not asked again: the rest of a snapshot.
constexpr std::chrono::seconds silentFor{3};

// The X targets that carry text, the first the one asked for first.
constexpr std::string_view textTargets[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "COMPOUND_TEXT",
    "text/plain",  "text/plain;charset=UTF-8",
};
// The selection's own bookkeeping, never contents.
constexpr std::string_view metaTargets[] = {
    "TARGETS", "TIMESTAMP",        "MULTIPLE",        "SAVE_TARGETS",
    "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY",
};

bool contains(std::span<const std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Latin-1 (X's STRING) from UTF-8; none when a character has no Latin-1 form.
std::optional<Pasteboard::Data> latin1(const Pasteboard::Data& utf8) {
    Pasteboard::Data out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const std::uint8_t c = utf8[i];
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (utf8[i + 1] & 0xC0) == 0x80) {
            // The lead byte 0xC2 covers U+0080 to U+00BF and 0xC3 covers U+00C0 to U+00FF. For C3
            // A9: (0x03 << 6) | 0x29 = 0xE9.
            out.push_back(static_cast<std::uint8_t>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3F)));
            ++i;
        } else {
            // A higher lead byte, a stray continuation byte or a sequence cut off at the end
            // refuses the whole text, rather than dropping or replacing a character.
            return std::nullopt;
        }
    }
    return out;
}

// Latin-1 bytes are the code points U+0000 to U+00FF, so each becomes one or two bytes: 0xE9 gives
// 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. It cannot fail.
Pasteboard::Data utf8FromLatin1(const Pasteboard::Data& latin) {
    Pasteboard::Data out;
    out.reserve(latin.size());
    for (std::uint8_t c : latin) {
        if (c < 0x80) {
            out.push_back(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
            out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::size_t totalBytes(const std::vector<Pasteboard::Item>& items) {
    std::size_t total = 0;
    for (const Pasteboard::Item& item : items)
        for (const auto& [type, bytes] : item.types)
            total += bytes.size();
    return total;
}

// A window of our own that only takes part in selections.
xcb_window_t selectionWindow(XcbConnection& x, std::uint32_t eventMask) {
    xcb_connection_t* c = x.get();
    const xcb_window_t w = xcb_generate_id(c);
    // Input-only and not mapped here: owning or requesting a selection takes a window id, not
    // anything on the screen.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x.root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                      &eventMask);
    return w;
}

// XFixes' first event code, 0 when the server lacks it.
std::uint8_t xfixesEvents(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present)
        return 0;
    // XFixes wants each client to negotiate a version before its other requests, so this must come
    // before watchOwner() on the same connection.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    // 0 can stand for absence because extension events are numbered from 64 up.
    return version ? ext->first_event : 0;
}

// New owners matter to the change count; a destroyed window or a closed client tells waitFor()
// that no answer will come.
void watchOwner(xcb_connection_t* c, xcb_window_t w, xcb_atom_t selection) {
    xcb_xfixes_select_selection_input(c, w, selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
}

// A failed request looks the same as a selection without an owner.
xcb_window_t ownerOf(xcb_connection_t* c, xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply ? reply->owner : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

} // namespace

// One large answer on its way out in chunks. It keeps its own copy of the data, so replacing the
// items midway does not mix two contents. offset never passes the data's size, and deadline moves
// on with each chunk.
struct X11Pasteboard::Transfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    Data data;
    std::size_t offset = 0;
    Clock::time_point deadline;
};

// The order here is the order in which serve() lists the targets to other clients.
std::vector<std::string> X11Pasteboard::targetsOf(std::string_view type) {
    if (type == plainText)
        return {"UTF8_STRING", std::string(plainText), "STRING", "TEXT"};
    return {std::string(type)};
}

// An empty result marks a bookkeeping target, which types() leaves out. The text targets all fold
// into one type, so a caller sees text once however many encodings the owner offers.
std::string X11Pasteboard::typeOf(std::string_view target) {
    if (contains(textTargets, target))
        return std::string(plainText);
    if (contains(metaTargets, target))
        return {};
    return std::string(target);
}

std::shared_ptr<X11Pasteboard> X11Pasteboard::open(const std::string& display,
                                                   const std::string& selection) {
    // Two connections, because each has its own event queue: a read waiting for its answer throws
    // away events it does not want, and those could be requests the serving thread must answer.
    auto server = XcbConnection::open(display);
    auto reader = server ? XcbConnection::open(display) : nullptr;
    if (!server || !reader)
        return nullptr;
    std::shared_ptr<X11Pasteboard> board(new X11Pasteboard(server, reader, selection));
    if (board->selection_ == XCB_ATOM_NONE || board->wake_ < 0)
        return nullptr;
    // Started last, when everything run() uses is set up. The raw pointer holds because the
    // destructor joins the thread; a shared pointer would keep the board alive from its own
    // thread.
    board->thread_ = std::thread([raw = board.get()] { raw->run(); });
    return board;
}

X11Pasteboard::X11Pasteboard(std::shared_ptr<XcbConnection> server,
                             std::shared_ptr<XcbConnection> reader, const std::string& selection)
    : server_(std::move(server)), reader_(std::move(reader)) {
    xcb_connection_t* c = server_->get();
    selection_ = server_->atom(selection);
    // No event mask is needed: the server sends selection requests and clears to the owner
    // whatever it selected.
    window_ = selectionWindow(*server_, XCB_EVENT_MASK_NO_EVENT);
    xfixesEvent_ = xfixesEvents(c);
    xfixes_ = xfixesEvent_ != 0;
    if (xfixes_)
        watchOwner(c, window_, selection_);
    // A chunk fits in one request, with room for the request's own header.
    const std::uint64_t maxRequest = std::uint64_t(xcb_get_maximum_request_length(c)) * 4;
    // The server's limit comes in units of 4 bytes. A limit of 65535 units is 262140 bytes and
    // leaves at most 262076 for a chunk; chunkBytes applies when it is smaller.
    chunk_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkBytes, maxRequest - 64));
    xcb_flush(c);
    // Versions are negotiated for each connection, so the reader has to ask for itself, and before
    // newRequestor() uses the result.
    readerXfixesEvent_ = xfixesEvents(reader_->get());
    newRequestor();
    // Non-blocking, so that neither waking the thread nor clearing the wake can stall.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

X11Pasteboard::~X11Pasteboard() {
    // The flag is set before the wake, so that the thread sees it when poll returns. The
    // descriptor is closed only after the join, since run() polls it until then.
    stopping_ = true;
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable())
        thread_.join();
    if (wake_ >= 0)
        ::close(wake_);
}

std::int64_t X11Pasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

bool X11Pasteboard::owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
}

// Clearing takes the selection with no items instead of giving it up, so the previous owner's
// contents are gone for other clients too.
std::int64_t X11Pasteboard::clearContents() {
    own({});
    return changeCount();
}

// Adds to the items we already offer; when another client owns the selection, the new items start
// a fresh list. The size limit covers old and new together, and going over it changes nothing.
bool X11Pasteboard::writeItems(std::vector<Item> items) {
    std::vector<Item> all;
    {
        std::lock_guard lock(mutex_);
        if (owned_)
            all = items_;
    }
    for (Item& item : items)
        all.push_back(std::move(item));
    if (totalBytes(all) > maxBytes)
        return false;
    return own(std::move(all));
}

bool X11Pasteboard::own(std::vector<Item> items) {
    {
        // The state is set before the server is asked: a request can reach the event thread as
        // soon as the selection changes hands, and serve() refuses while owned_ is false. The lock
        // is released before the round trip, which would otherwise hold up that thread.
        std::lock_guard lock(mutex_);
        items_ = std::move(items);
        owned_ = true;
        ++changeCount_;
    }
    // Taken again on every change, so that watchers of the selection see it.
    xcb_connection_t* c = server_->get();
    xcb_set_selection_owner(c, window_, selection_, XCB_CURRENT_TIME);
    // Taking a selection has no reply of its own, so the owner is asked for. The question also
    // makes the server process the request before this returns.
    const bool ours = ownerOf(c, selection_) == window_;
    // The round trip may have queued events the event thread's poll will not see.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (!ours) {
        std::lock_guard lock(mutex_);
        owned_ = false;
        items_.clear();
    }
    return ours;
}

std::size_t X11Pasteboard::itemCount() const {
    {
        std::lock_guard lock(mutex_);
        if (owned_)
            return items_.size();
    }
    std::lock_guard read(readMutex_);
    // A selection has no notion of several items, so another owner's contents count as one.
    return ownerOf(reader_->get(), selection_) == XCB_WINDOW_NONE ? 0 : 1;
}

std::vector<std::string> X11Pasteboard::types(std::size_t item) const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        if (owned_) {
            if (item < items_.size())
                for (const auto& [type, bytes] : items_[item].types)
                    out.push_back(type);
            return out;
        }
    }
    if (item != 0)
        return out;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::optional<Data> targets = convert("TARGETS", &type);
    // The answer is read as a list of atoms only if the owner typed it so.
    if (!targets || type != XCB_ATOM_ATOM)
        return out;
    xcb_connection_t* c = reader_->get();
    // xcb passes 32-bit items as packed 4-byte values, so 12 bytes are 3 atoms; an odd remainder
    // is dropped.
    const std::size_t count = targets->size() / 4;
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(count);
    // All names are requested before the first reply is read, which costs one round trip instead
    // of one for each target.
    for (std::size_t i = 0; i < count; ++i) {
        xcb_atom_t a;
        std::memcpy(&a, targets->data() + i * 4, 4);
        cookies.push_back(xcb_get_atom_name(c, a));
    }
    for (xcb_get_atom_name_cookie_t cookie : cookies) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, cookie, nullptr));
        if (!name)
            continue;
        // The name is not null-terminated, hence the explicit length.
        const std::string type = typeOf(
            std::string_view(xcb_get_atom_name_name(name.get()),
                             static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))));
        if (!type.empty() && std::find(out.begin(), out.end(), type) == out.end())
            out.push_back(type);
    }
    return out;
}

// While we own the selection the answer comes from the stored items alone, even when they lack the
// type: converting would mean asking ourselves. Otherwise only item 0 exists, and a type that is
// not text is used as the target's name unchanged.
std::optional<Pasteboard::Data> X11Pasteboard::data(std::size_t item, std::string_view type) const {
    {
        std::lock_guard lock(mutex_);
        if (owned_) {
            if (item < items_.size())
                for (const auto& [t, bytes] : items_[item].types)
                    if (t == type)
                        return bytes;
            return std::nullopt;
        }
    }
    if (item != 0 || type.empty() || contains(metaTargets, type))
        return std::nullopt;
    if (type != plainText)
        return convert(std::string(type));
    // Text: UTF-8 where the owner has it, else Latin-1. A silent owner is not asked again.
    for (std::string_view target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
        if (std::optional<Data> text = convert(std::string(target)))
            return text;
        // convert() returns none both for a refusal and for a timeout; silent_ tells them apart.
        // After a refusal the next target is worth asking for, after a timeout it would cost
        // another full wait.
        std::lock_guard read(readMutex_);
        if (silent_)
            return std::nullopt;
    }
    if (std::optional<Data> text = convert("STRING"))
        return utf8FromLatin1(*text);
    return std::nullopt;
}

// --- reading from another owner

void X11Pasteboard::newRequestor() const {
    // Destroying the old window cuts off an answer still under way, which could otherwise be taken
    // for the next read's. Apart from the constructor, callers hold readMutex_.
    xcb_connection_t* c = reader_->get();
    if (requestor_ != XCB_WINDOW_NONE)
        xcb_destroy_window(c, requestor_);
    // Property changes must be selected for the chunks of an INCR transfer to be noticed.
    requestor_ = selectionWindow(*reader_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    // The watch belongs to the window and went with the old one.
    if (readerXfixesEvent_)
        watchOwner(c, requestor_, selection_);
    xcb_flush(c);
}

// Returns true once wanted accepts an event, and false on the deadline, a broken connection or a
// vanished owner; only the last sets *ownerGone. Events that nobody wants are freed and lost, so
// the caller must wait for things in the order they happen.
bool X11Pasteboard::waitFor(const std::function<bool(xcb_generic_event_t*)>& wanted,
                            Clock::time_point deadline, bool* ownerGone) const {
    xcb_connection_t* c = reader_->get();
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        // The queue is emptied before sleeping: a reply read earlier may have pulled events into
        // xcb's memory, where poll on the socket does not see them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit marks events sent by another client, as an owner's SelectionNotify is;
            // without the mask it would not be recognised.
            const std::uint8_t kind = event->response_type & 0x7f;
            bool found = wanted(event);
            // Errors arrive as kind 0 and the notify's offset is 0 too, so without the test of
            // readerXfixesEvent_ an error would pass for a notify where XFixes is missing.
            if (!found && readerXfixesEvent_ &&
                kind == readerXfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
                const auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
                if (n->selection == selection_ &&
                    n->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
                    *ownerGone = true;
                    std::free(event);
                    return false;
                }
            }
            std::free(event);
            if (found)
                return true;
        }
        if (xcb_connection_has_error(c))
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        // The remaining time was cut down to whole milliseconds; adding one keeps poll from waking
        // just before the deadline. 12.7 ms left becomes 12, and poll gets 13.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
}

std::optional<Pasteboard::Data> X11Pasteboard::convert(const std::string& target,
                                                       xcb_atom_t* typeOut) const {
    std::lock_guard read(readMutex_);
    xcb_connection_t* c = reader_->get();
    const xcb_window_t owner = ownerOf(c, selection_);
    if (owner == XCB_WINDOW_NONE)
        return std::nullopt;
    // The silence is tied to the owner's window, so a new owner is asked at once.
    if (silent_ && silent_->first == owner && Clock::now() - silent_->second < silentFor)
        return std::nullopt;
    // Another window of this process (GTK's clipboard) answers from the main loop this read
    // may be holding up: waiting would only run into the deadline.
    if (owner != window_) {
        const auto pid = reader_->cardinals(owner, reader_->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (pid && !pid->empty() && pid->front() == static_cast<std::uint32_t>(getpid()))
            return std::nullopt;
    }
    silent_.reset();
    const xcb_atom_t targetAtom = reader_->atom(target);
    const xcb_atom_t property = reader_->atom(propertyName);
    if (targetAtom == XCB_ATOM_NONE || property == XCB_ATOM_NONE)
        return std::nullopt;
    // Removes what an earlier read may have left, so that old bytes are not taken for this answer.
    xcb_delete_property(c, requestor_, property);
    xcb_convert_selection(c, requestor_, selection_, targetAtom, property, XCB_CURRENT_TIME);
    // waitFor() only polls and does not flush; unsent, the request would run into the deadline.
    xcb_flush(c);

    bool gone = false;
    // A conversion that fails midway leaves a window that late answers may still reach.
    auto fail = [&] {
        // An owner that vanished did not time out, so it is not put on the silent list.
        if (!gone)
            silent_ = std::make_pair(owner, Clock::now());
        newRequestor();
    };
    xcb_atom_t answered = XCB_ATOM_NONE;
    const bool notified = waitFor(
        [&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
                return false;
            const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(event);
            // All three must match: an answer to another conversion may still be in the queue.
            if (n->requestor != requestor_ || n->selection != selection_ || n->target != targetAtom)
                return false;
            answered = n->property;
            return true;
        },
        Clock::now() + readTimeout, &gone);
    if (!notified) {
        fail();
        return std::nullopt;
    }
    if (answered == XCB_ATOM_NONE)
        return std::nullopt; // refused: the owner has no such type

    // The whole property, deleted once read (which asks an INCR owner for the next chunk).
    auto take = [&](xcb_atom_t* type) -> std::optional<Data> {
        // The length is in 4-byte units, just past maxBytes, so bytes left over mean the property
        // is too large. The server deletes a property on reading only when nothing is left over;
        // an oversized one stays until the next conversion deletes it.
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c,
                                   xcb_get_property(c, 1, requestor_, answered,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, maxBytes / 4 + 1),
                                   nullptr));
        if (!reply || reply->bytes_after > 0)
            return std::nullopt;
        *type = reply->type;
        const auto* p = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        // xcb gives this length in bytes, whatever the property's format.
        const int units = xcb_get_property_value_length(reply.get());
        return Data(p, p + units);
    };
    xcb_atom_t type = XCB_ATOM_NONE;
    std::optional<Data> first = take(&type);
    if (!first)
        return std::nullopt;
    // An INCR property holds a size, not contents, so first is dropped here. Reading it has
    // already deleted it, which starts the transfer.
    if (type != reader_->atom("INCR")) {
        if (typeOut)
            *typeOut = type;
        return first;
    }
    Data all;
    // Each pass waits for a new value and takes it, and that asks for the next; an empty chunk
    // ends the data. The notify for the INCR property itself came before the SelectionNotify and
    // was dropped by the first wait. The deadline is renewed for each chunk, so a long transfer
    // may take longer than readTimeout in all.
    for (;;) {
        const bool more = waitFor(
            [&](xcb_generic_event_t* event) {
                if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                    return false;
                const auto* n = reinterpret_cast<xcb_property_notify_event_t*>(event);
                return n->window == requestor_ && n->atom == answered &&
                       n->state == XCB_PROPERTY_NEW_VALUE;
            },
            Clock::now() + readTimeout, &gone);
        if (!more) {
            fail();
            return std::nullopt;
        }
        std::optional<Data> chunk = take(&type);
        // Giving up midway needs a new window, since the owner may go on writing. It did answer,
        // so it is not marked silent.
        if (!chunk || all.size() + chunk->size() > maxBytes) {
            newRequestor();
            return std::nullopt;
        }
        if (chunk->empty())
            break;
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    if (typeOut)
        *typeOut = type;
    return all;
}

// --- serving our contents

void X11Pasteboard::run() {
    xcb_connection_t* c = server_->get();
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stopping_) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            handle(event);
            std::free(event);
        }
        // A broken connection cannot be served again: the thread ends and the destructor joins it
        // later.
        if (xcb_connection_has_error(c))
            return;
        const Clock::time_point now = Clock::now();
        // A requestor that stops reading sends no event, so expiry is checked on each pass. The
        // poll below returns within a second even when nothing happens.
        std::erase_if(transfers_, [&](const auto& t) { return t.second->deadline < now; });
        // Chunks and attribute changes are only queued until here; they must be out before the
        // thread sleeps.
        xcb_flush(c);
        ::poll(fds, 2, 1000);
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            // Reading resets the counter; left set, it would make each later poll return at once.
            [[maybe_unused]] ssize_t got = ::read(wake_, &n, sizeof n);
        }
    }
}

void X11Pasteboard::handle(xcb_generic_event_t* event) {
    xcb_connection_t* c = server_->get();
    const std::uint8_t kind = event->response_type & 0x7f;
    if (kind == XCB_SELECTION_REQUEST) {
        serve(*reinterpret_cast<xcb_selection_request_event_t*>(event));
    } else if (kind == XCB_SELECTION_CLEAR) {
        const auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        // A clear that comes after we took it again is old news.
        if (e->selection != selection_ || ownerOf(c, selection_) == window_)
            return;
        std::lock_guard lock(mutex_);
        owned_ = false;
        items_.clear();
        // With XFixes the change is counted by its own notify, so counting it here as well would
        // report one change twice.
        if (!xfixes_)
            ++changeCount_;
    } else if (xfixes_ && kind == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
        const auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
        if (e->selection != selection_)
            return;
        std::lock_guard lock(mutex_);
        // Our own takeovers were counted in own(); from this notify only the server's time of the
        // takeover is kept, for TIMESTAMP requests.
        if (e->owner == window_)
            ownedSince_ = e->selection_timestamp;
        else
            ++changeCount_;
    } else if (kind == XCB_PROPERTY_NOTIFY) {
        const auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        // A deletion is the requestor asking for more. Our own writes to the property come back as
        // new values and must not send another chunk.
        if (e->state != XCB_PROPERTY_DELETE)
            return;
        auto found = transfers_.find({e->window, e->atom});
        if (found != transfers_.end() && !sendChunk(*found->second))
            transfers_.erase(found);
    }
}

// Replaces the property with the next piece. With chunks of 100 bytes, 250 bytes go out as 100,
// 100, 50 and 0; the empty one tells the requestor that the data is complete, and returning false
// there lets handle() drop the transfer.
bool X11Pasteboard::sendChunk(Transfer& t) {
    const std::size_t n = std::min<std::size_t>(chunk_, t.data.size() - t.offset);
    xcb_change_property(server_->get(), XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                        static_cast<std::uint32_t>(n), t.data.data() + t.offset);
    t.offset += n;
    t.deadline = Clock::now() + transferIdle;
    // The empty chunk that ends the transfer has been sent.
    return n != 0;
}

// Answers one request from the first item, the only one a selection can carry. Every path ends in
// answer(), because a requestor that hears nothing waits for its own timeout. The property is
// written before the notify goes out, so it is there when the requestor looks.
void X11Pasteboard::serve(const xcb_selection_request_event_t& request) {
    xcb_connection_t* c = server_->get();
    // Obsolete requestors name no property: the target is the property.
    const xcb_atom_t property = request.property ? request.property : request.target;
    auto answer = [&](bool given) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = request.time;
        n.requestor = request.requestor;
        n.selection = request.selection;
        n.target = request.target;
        // No property in the notify is how a refusal is told.
        n.property = given ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&n));
        xcb_flush(c);
    };

    Item first;
    xcb_timestamp_t since = XCB_CURRENT_TIME;
    {
        std::lock_guard lock(mutex_);
        if (!owned_ || request.selection != selection_ || request.owner != window_)
            return answer(false);
        // A copy, so that the lock is not held over the atom lookups and writes below. With no
        // items the copy stays empty, and only TARGETS and TIMESTAMP are answered.
        if (!items_.empty())
            first = items_.front();
        since = ownedSince_;
    }
    // What the first item is offered as: target, its type, the data's type name.
    struct Offer {
        xcb_atom_t target;
        // Points into first, which outlives the offers.
        const Data* data;
        std::string name;
    };
    std::vector<Offer> offers;
    for (const auto& [type, bytes] : first.types)
        for (const std::string& target : targetsOf(type))
            if (const xcb_atom_t a = server_->atom(target); a != XCB_ATOM_NONE)
                offers.push_back({a, &bytes, target});

    const xcb_atom_t targets = server_->atom("TARGETS");
    if (request.target == targets) {
        std::vector<xcb_atom_t> list{targets, server_->atom("TIMESTAMP")};
        // An item may hold text and also a type named like one of text's targets, so a target can
        // turn up twice.
        for (const Offer& o : offers)
            if (std::find(list.begin(), list.end(), o.target) == list.end())
                list.push_back(o.target);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<std::uint32_t>(list.size()), list.data());
        return answer(true);
    }
    if (request.target == server_->atom("TIMESTAMP")) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER,
                            32, 1, &since);
        return answer(true);
    }
    auto offer = std::find_if(offers.begin(), offers.end(),
                              [&](const Offer& o) { return o.target == request.target; });
    if (offer == offers.end())
        return answer(false);
    Data bytes = *offer->data;
    xcb_atom_t type = request.target;
    // STRING promises Latin-1; text with other characters is refused, so that the requestor can
    // ask for UTF-8 instead. TEXT leaves the encoding to the owner, so its answer names the type
    // really used.
    if (offer->name == "STRING") {
        std::optional<Data> converted = latin1(bytes);
        if (!converted)
            return answer(false);
        bytes = std::move(*converted);
    } else if (offer->name == "TEXT") {
        type = server_->atom("UTF8_STRING");
    }
    if (bytes.size() <= chunk_) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, 8,
                            static_cast<std::uint32_t>(bytes.size()), bytes.data());
        return answer(true);
    }
    if (transfers_.size() >= maxTransfers)
        return answer(false);
    // Large data in chunks, each once the requestor deleted the one before.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Selected before the INCR property is written: the requestor's deletion is what starts the
    // chunks, and it would go unnoticed otherwise. Event masks are kept for each client, so the
    // requestor's own is not changed.
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &mask);
    const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                        server_->atom("INCR"), 32, 1, &size);
    auto transfer = std::make_unique<Transfer>();
    transfer->requestor = request.requestor;
    transfer->property = property;
    transfer->type = type;
    transfer->data = std::move(bytes);
    transfer->deadline = Clock::now() + transferIdle;
    // A new request for the same window and property replaces a transfer still running there.
    // Deletions are handled on this same thread, so none is looked up before the entry exists.
    transfers_[{request.requestor, property}] = std::move(transfer);
    answer(true);
}

std::shared_ptr<X11Pasteboards> X11Pasteboards::open(const std::string& display) {
    auto general = X11Pasteboard::open(display);
    if (!general)
        return nullptr;
    return std::shared_ptr<X11Pasteboards>(new X11Pasteboards(std::move(general)));
}

} // namespace korvu::platform
