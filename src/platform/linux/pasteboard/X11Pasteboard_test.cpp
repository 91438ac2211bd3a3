// Dictation's delivery on X11 against a real X server inside scripts/with-desktop (the ctest
// case platform_x11_delivery): our clipboard served to and read from other clients of the
// display, the paste keys and the active window's process. The pure parts run everywhere.
#include "platform/linux/app/X11FrontmostApplication.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/keys/X11KeySynthesizer.h"
#include "platform/linux/pasteboard/X11Pasteboard.h"
#include "platform/linux/testing/ClipboardOwner.h"
#include "platform/linux/testing/PrivateBus.h"
#include "platform/linux/testing/PrivateDesktop.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace korvu::platform {
namespace {

using platform::testing::privateDesktop;

using testing::ClipboardOwner;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Data = Pasteboard::Data;

// Takes the length from the view, so the data gets no terminating zero.
Data bytes(std::string_view s) {
    return Data(s.begin(), s.end());
}

// Two mappings that meet in the middle: targetsOf() spreads one type over several X targets, and
// typeOf() folds targets back into a type. Bookkeeping targets give an empty type, which keeps
// them out of a list of types.
TEST(X11PasteboardTypes, TextGoesAsEveryTextTargetAndBookkeepingIsNoType) {
    // The vectors are compared element by element, so the order of the targets is pinned as well,
    // with UTF8_STRING first.
    EXPECT_EQ(
        X11Pasteboard::targetsOf(Pasteboard::plainText),
        (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"}));
    EXPECT_EQ(X11Pasteboard::targetsOf("text/html"), std::vector<std::string>{"text/html"});
    struct Case {
        const char* target;
        std::string_view type;
    } cases[] = {
        {"UTF8_STRING", Pasteboard::plainText},
        {"STRING", Pasteboard::plainText},
        {"TEXT", Pasteboard::plainText},
        {"text/plain", Pasteboard::plainText},
        {"TARGETS", ""},
        {"TIMESTAMP", ""},
        {"MULTIPLE", ""},
        {"SAVE_TARGETS", ""},
        {"text/html", "text/html"},
        {"image/png", "image/png"},
    };
    // The target is streamed into the failure message because the loop would otherwise not say
    // which case failed.
    for (const Case& c : cases)
        EXPECT_EQ(X11Pasteboard::typeOf(c.target), c.type) << c.target;
}

// An entry of the map belongs to code first + index / symbols per code, at level index % symbols
// per code. The lookup has to weigh the level as well as the position.
TEST(X11KeySynthesizerMapping, PrefersTheUnshiftedKeyAndFallsBackToAnyLevel) {
    // Three codes from 8, two symbols each: a/A, V-shifted-only on 9, v/V on 10.
    const std::uint32_t map[] = {0x61, 0x41, 0x00, 0x76, 0x76, 0x56};
    // 0x76 stands at index 3 (code 8 + 3 / 2 = 9, level 1) and at index 4 (code 8 + 4 / 2 = 10,
    // level 0). The unshifted 10 wins although 9 comes first.
    EXPECT_EQ(X11KeySynthesizer::keycodeOf(0x76, map, 3, 2, 8), std::optional<std::uint8_t>(10));
    // 0x41 exists only at index 1, the shifted level of code 8, so that code is taken for want of
    // an unshifted one.
    EXPECT_EQ(X11KeySynthesizer::keycodeOf(0x41, map, 3, 2, 8), std::optional<std::uint8_t>(8));
    // A symbol that no key carries gives nullopt, not some default code.
    EXPECT_EQ(X11KeySynthesizer::keycodeOf(0xffe3, map, 3, 2, 8), std::nullopt);
    const std::uint32_t shiftedOnly[] = {0x61, 0x76};
    // One code with two levels: 0x76 is found at level 1 only, and the answer is still code 8.
    EXPECT_EQ(X11KeySynthesizer::keycodeOf(0x76, shiftedOnly, 1, 2, 8),
              std::optional<std::uint8_t>(8));
}

// --- against the private X server

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds most = 5s) {
    // The condition is checked before the clock, so one that already holds costs no sleep. After
    // the last sleep it gets one more check before the time limit can fail it.
    const auto end = Clock::now() + most;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        // A short sleep keeps the polling from using a whole core. It runs no main loop, so a
        // condition that depends on GTK needs spinUntil() instead.
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Two pasteboards opened separately on the same display, so that what one writes reaches the other
// through the X server and not through shared memory.
class X11Clipboard : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so the tests may use both pointers
        // without checking them. The fatal assertion below does the same when either fails to
        // open.
        if (!privateDesktop())
            GTEST_SKIP() << "no private desktop (run by the ctest case platform_x11_delivery)";
        ours = X11Pasteboard::open();
        theirs = X11Pasteboard::open();
        ASSERT_TRUE(ours && theirs);
    }
    std::shared_ptr<X11Pasteboard> ours, theirs;
};

// Each case goes the whole way: write, notice of the change at the other pasteboard, list of
// types, bytes. The cases share one pair of pasteboards, so each write also has to replace the one
// before.
TEST_F(X11Clipboard, WhatOneClientWritesAnotherListsAndReadsWhole) {
    const std::string arabic = "مرحبا بالعالم — نص مُملى";
    // 3 * 262144 + 1234 = 787666 bytes: three full chunks and a short last one, which makes the
    // transfer incremental and gives it an uneven end.
    std::string large(3 * X11Pasteboard::chunkBytes + 1234, 'x');
    // Every 97th byte is changed to a letter that depends on its position. As 97 does not divide
    // the chunk size, the chunks differ, and one that is lost, repeated or swapped shows in the
    // comparison.
    for (std::size_t i = 0; i < large.size(); i += 97)
        large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        Pasteboard::Item item;
    } cases[] = {
        {"ascii", {{{std::string(Pasteboard::plainText), bytes("one two three")}}}},
        {"arabic", {{{std::string(Pasteboard::plainText), bytes(arabic)}}}},
        {"html beside text",
         {{{std::string(Pasteboard::plainText), bytes("bold")},
           {std::string(Pasteboard::html), bytes("<b>bold</b>")}}}},
        {"file", {{{std::string(Pasteboard::fileURL), bytes("file:///tmp/a%20b.txt\r\n")}}}},
        {"larger than a chunk", {{{std::string(Pasteboard::plainText), bytes(large)}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the write: the notice may arrive at once, and a count taken later could
        // already include it, which would leave the wait below without a change to see.
        const std::int64_t seen = theirs->changeCount();
        ours->clearContents();
        ASSERT_TRUE(ours->writeItems({c.item}));
        EXPECT_TRUE(ours->owned());
        EXPECT_EQ(ours->types(0).size(), c.item.types.size());
        // The other pasteboard hears of the new owner through an event on its own thread, so its
        // count moves some time after writeItems() has returned.
        ASSERT_TRUE(waitUntil([&] { return theirs->changeCount() != seen; }));
        EXPECT_EQ(theirs->itemCount(), 1u);
        std::vector<std::string> expected;
        for (const auto& [type, data] : c.item.types)
            expected.push_back(type);
        // Plain text is offered as four targets but must be listed once, in its place in the item,
        // so the list equals the types written and not the targets offered.
        EXPECT_EQ(theirs->types(0), expected);
        for (const auto& [type, data] : c.item.types)
            EXPECT_EQ(theirs->data(0, type), data) << type;
    }
}

// The reading side alone, against an owner that offers targets of its own choice instead of those
// this class would offer.
TEST_F(X11Clipboard, ReadsAnotherOwnersTextHtmlAndLatin1) {
    {
        // Two of the four targets mean plain text, so three types are expected, in the owner's
        // order. In the last one the hex escape ends before 'P', which is no hex digit, so the
        // data is four bytes long.
        ClipboardOwner other({{"UTF8_STRING", bytes("سلام")},
                              {"text/plain;charset=utf-8", bytes("سلام")},
                              {"text/html", bytes("<i>سلام</i>")},
                              {"image/png", bytes("\x89PNG")}});
        ASSERT_TRUE(other.owns);
        EXPECT_EQ(ours->types(0), (std::vector<std::string>{std::string(Pasteboard::plainText),
                                                            "text/html", "image/png"}));
        EXPECT_EQ(ours->string(), "سلام");
        EXPECT_EQ(ours->string(0, Pasteboard::html), "<i>سلام</i>");
        EXPECT_EQ(ours->data(0, "image/png"), bytes("\x89PNG"));
        // A type the owner does not offer and an item past the first both give nullopt: a foreign
        // selection holds one item, whose index is 0.
        EXPECT_EQ(ours->data(0, "text/rtf"), std::nullopt);
        EXPECT_EQ(ours->data(1, "text/html"), std::nullopt);
    }
    // STRING is Latin-1 by X convention. The single byte 0xE9 has to come back as the two UTF-8
    // bytes of é, so four bytes in become five out.
    ClipboardOwner old({{"STRING", Data{'c', 'a', 'f', 0xE9}}});
    ASSERT_TRUE(old.owns);
    EXPECT_EQ(ours->string(), "café");
}

// Two ways for a read to fail, told apart by time: an owner that goes away ends the wait early,
// while one that merely says nothing uses up the deadline once.
TEST_F(X11Clipboard, AnOwnerThatDiesOrStaysSilentGivesNothingWithinTheDeadline) {
    {
        ClipboardOwner dying({{"UTF8_STRING", bytes("never sent")}},
                             ClipboardOwner::Mode::diesWhenAsked);
        ASSERT_TRUE(dying.owns);
        const auto start = Clock::now();
        EXPECT_EQ(ours->string(), std::nullopt);
        // One request shows that the owner really was asked, and that the read did not go on to
        // further targets after it went.
        EXPECT_EQ(dying.requests, 1);
        // Told by the server that the owner went, not by the deadline.
        EXPECT_LT(Clock::now() - start, X11Pasteboard::readTimeout);
    }
    ClipboardOwner silent({{"UTF8_STRING", bytes("never sent")}}, ClipboardOwner::Mode::silent);
    ASSERT_TRUE(silent.owns);
    auto start = Clock::now();
    EXPECT_EQ(ours->types(0), std::vector<std::string>{});
    const auto waited = Clock::now() - start;
    // The wait has to fall between 950 and 1500 ms. The lower bound shows that the reader did wait
    // for the owner, and its 50 ms of slack allow for timer differences.
    EXPECT_GE(waited, X11Pasteboard::readTimeout - 50ms);
    EXPECT_LT(waited, X11Pasteboard::readTimeout + 500ms);
    // A snapshot asks the same owner again: it is not waited for a second time.
    start = Clock::now();
    // The types() call above has marked this owner as silent, so this read has to give up in under
    // 500 ms.
    EXPECT_EQ(ours->string(), std::nullopt);
    EXPECT_LT(Clock::now() - start, X11Pasteboard::readTimeout / 2);
    // Still the one request from types(): the second read sent the owner nothing.
    EXPECT_EQ(silent.requests, 1);
}

// The owner here would have to answer from the main loop, which this very thread is holding up
// while it reads. Waiting could only end at the deadline, so the read must give up without it.
TEST_F(X11Clipboard, ThisProcesssOwnGtkClipboardIsNotWaitedFor) {
    // Has to come first: gdk_display_get_default() below needs an open display.
    ASSERT_TRUE(openDesktopDisplay());
    // Owning the selection first gives the wait below something to observe, namely the loss of it
    // to GTK.
    ASSERT_TRUE(ours->setString("ours"));
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "gtk's");
    // GTK takes the selection from its main loop.
    ASSERT_TRUE(testing::spinUntil([&] { return !ours->owned(); }, 5s));
    const auto start = Clock::now();
    // The selection has an owner and so counts as one item, even though neither its types nor its
    // text can be read.
    EXPECT_EQ(ours->itemCount(), 1u);
    EXPECT_EQ(ours->types(0), std::vector<std::string>{});
    EXPECT_EQ(ours->string(), std::nullopt);
    EXPECT_LT(Clock::now() - start, X11Pasteboard::readTimeout / 4);
}

// Follows ownership through a full round: ours, another's, ours again, another's, and finally
// nobody's. The order matters, as each step starts from the owner the one before has left.
TEST_F(X11Clipboard, AnotherOwnerMovesTheCountAndTakesOurContents) {
    ASSERT_TRUE(ours->setString("ours"));
    const std::int64_t before = ours->changeCount();
    {
        ClipboardOwner other({{"UTF8_STRING", bytes("theirs")}});
        ASSERT_TRUE(other.owns);
        // Losing the selection arrives as an event, so the count and the contents are checked only
        // once owned() has turned false.
        ASSERT_TRUE(waitUntil([&] { return !ours->owned(); }));
        EXPECT_GT(ours->changeCount(), before);
        EXPECT_EQ(ours->string(), "theirs");
        // Taking it back tells the other owner.
        const std::int64_t mine = ours->clearContents();
        // Clearing takes the selection with no items in it. We are the owner of an empty
        // pasteboard, which is not the same as having no owner.
        EXPECT_TRUE(ours->owned());
        EXPECT_EQ(ours->itemCount(), 0u);
        ASSERT_TRUE(waitUntil([&] { return other.cleared.load(); }));
        // By now the server has told the other owner, and the count is still the one
        // clearContents() returned: our own takeover is not counted a second time as somebody
        // else's.
        EXPECT_EQ(ours->changeCount(), mine);
    }
    // The owner's connection closing (the selection has no owner then) is a change as well.
    std::int64_t held = 0;
    {
        ClipboardOwner last({{"UTF8_STRING", bytes("last")}});
        ASSERT_TRUE(waitUntil([&] { return !ours->owned(); }));
        // Taken while the other owner is still alive, so that only the end of its connection, at
        // the close of this block, can account for the next change.
        held = ours->changeCount();
    }
    ASSERT_TRUE(waitUntil([&] { return ours->changeCount() != held; }));
    EXPECT_EQ(ours->itemCount(), 0u);
}

// One byte over the limit is refused, and refused before anything is replaced: the earlier text
// stays readable.
TEST_F(X11Clipboard, ContentsTooLargeAreNotWritten) {
    ASSERT_TRUE(ours->setString("kept"));
    Pasteboard::Item huge{{{"application/octet-stream", Data(X11Pasteboard::maxBytes + 1, 0)}}};
    EXPECT_FALSE(ours->writeItems({huge}));
    EXPECT_EQ(ours->string(), "kept");
}

} // namespace
} // namespace korvu::platform

namespace korvu::platform {
namespace {

// All three factories report an unreachable display with a null pointer and not with an exception,
// so callers have to check the result.
TEST(X11Delivery, NothingOpensWithoutADisplay) {
    if (!privateDesktop())
        GTEST_SKIP() << "no private desktop (run by the ctest case platform_x11_delivery)";
    EXPECT_EQ(X11Pasteboards::open(":987"), nullptr);
    EXPECT_EQ(X11KeySynthesizer::open(":987"), nullptr);
    EXPECT_EQ(X11FrontmostApplication::open(":987"), nullptr);
}

// A second client's window, mapped, with its key events and properties.
class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateDesktop())
            GTEST_SKIP() << "no private desktop (run by the ctest case platform_x11_delivery)";
        // A connection separate from the one each tested class opens, so this window is another
        // client's to them.
        x = XcbConnection::open();
        ASSERT_TRUE(x);
        xcb_connection_t* c = x->get();
        window = xcb_generate_id(c);
        // Key events are delivered only to clients that select them on the window, so without this
        // mask the chord would arrive unseen.
        const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 10, 10, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual,
                          XCB_CW_EVENT_MASK, &mask);
        xcb_map_window(c, window);
        // The window has to exist and be mapped on the server before a test goes on: X refuses the
        // input focus to a window that is not viewable.
        sync();
    }
    void TearDown() override {
        // TearDown() also runs after a skipped or failed SetUp(), when there may be no connection.
        if (x) {
            xcb_destroy_window(x->get(), window);
            // The root window outlives the test and is shared by the whole display, so a property
            // left there would be seen by later tests.
            xcb_delete_property(x->get(), x->root(), x->atom("_NET_ACTIVE_WINDOW"));
            sync();
        }
    }
    // A round trip: the server handles one client's requests in order, so once this reply is here
    // all earlier requests of this connection have been carried out.
    void sync() {
        Reply<xcb_get_input_focus_reply_t> done(
            xcb_get_input_focus_reply(x->get(), xcb_get_input_focus(x->get()), nullptr));
    }
    // Looks a symbol up in the server's live keyboard map with the lookup that the mapping test
    // covers. Gives 0 when no key has the symbol, which is no valid code, as X key codes start at
    // 8.
    std::uint8_t code(std::uint32_t keysym) {
        xcb_connection_t* c = x->get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        // Both ends are included: codes 8 to 255 make 248, which still fits the 8-bit count of the
        // request.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> m(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr));
        const int per = m->keysyms_per_keycode;
        return X11KeySynthesizer::keycodeOf(keysym, xcb_get_keyboard_mapping_keysyms(m.get()),
                                            xcb_get_keyboard_mapping_keysyms_length(m.get()) / per,
                                            per, setup->min_keycode)
            .value_or(0);
    }
    std::shared_ptr<XcbConnection> x;
    xcb_window_t window = 0;
};

// Modifiers still down when the chord is sent would turn it into another shortcut, so each case
// holds some and checks the state that arrives with the key.
TEST_F(X11Input, TheChordReachesTheFocusedWindowWithoutTheOtherHeldModifiers) {
    xcb_connection_t* c = x->get();
    // Key events go to the focused window, so this directs the chord to the window whose events
    // are read here.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    sync();
    auto keys = X11KeySynthesizer::open();
    ASSERT_TRUE(keys);
    const std::uint8_t v = code(0x76);
    struct Case {
        const char* name;
        std::vector<std::uint32_t> held;
    } cases[] = {
        {"nothing held", {}},
        {"alt held from the hot key", {0xffe9}},
        {"shift and super held", {0xffe1, 0xffeb}},
        {"control held", {0xffe3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // XTEST presses look like real ones to the server, so these keys count as held until the
        // matching releases at the end of the case.
        for (std::uint32_t sym : k.held)
            xcb_test_fake_input(c, XCB_KEY_PRESS, code(sym), XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0,
                                0, 0);
        sync();
        // The presses above have reached this window too. They are dropped here so that the wait
        // below sees only what the chord sends.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c))
            std::free(e);
        ASSERT_TRUE(keys->postPasteChord());
        std::optional<std::uint16_t> state;
        int releases = 0;
        ASSERT_TRUE(waitUntil([&] {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const auto* key = reinterpret_cast<xcb_key_press_event_t*>(e);
                // The top bit marks an event made by SendEvent and is masked off to get the type.
                // Press and release share one layout, so the single cast serves both.
                if ((e->response_type & 0x7f) == XCB_KEY_PRESS && key->detail == v)
                    state = key->state;
                if ((e->response_type & 0x7f) == XCB_KEY_RELEASE && key->detail == v)
                    ++releases;
                std::free(e);
            }
            // Waits for the release as well as the press, so a key left down fails the case.
            return state && releases == 1;
        }));
        // Only these four modifiers are compared, so Caps Lock or Num Lock being on does not
        // matter. Control must be the one that remains, even when it was held beforehand.
        EXPECT_EQ(*state &
                      (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4),
                  XCB_MOD_MASK_CONTROL);
        // Lets go of the held keys so that the next case starts with none down.
        for (std::uint32_t sym : k.held)
            xcb_test_fake_input(c, XCB_KEY_RELEASE, code(sym), XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0,
                                0, 0);
        sync();
    }
}

// Walks the lookup from the root's active window to that window's process id, with one link
// missing at a time.
TEST_F(X11Input, TheFrontmostApplicationIsTheActiveWindowsProcess) {
    xcb_connection_t* c = x->get();
    auto front = X11FrontmostApplication::open();
    ASSERT_TRUE(front);
    const xcb_atom_t active = x->atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t pidAtom = x->atom("_NET_WM_PID");
    // Plays the window manager's part by naming the active window on the root. The sync makes sure
    // the property is set before another connection reads it.
    auto setActive = [&](xcb_window_t w) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, x->root(), active, XCB_ATOM_WINDOW, 32, 1,
                            &w);
        sync();
    };
    // No window manager has said anything yet.
    EXPECT_EQ(front->processId(), std::nullopt);
    setActive(window);
    EXPECT_EQ(front->processId(), std::nullopt) << "a window without a process id";
    const std::uint32_t pid = 4321;
    // One 32-bit CARDINAL on the window itself. No process with this number is started: the value
    // is reported as the window states it.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    sync();
    EXPECT_EQ(front->processId(), 4321);
    // The property still exists but names no window, which must read the same as no property at
    // all.
    setActive(XCB_WINDOW_NONE);
    EXPECT_EQ(front->processId(), std::nullopt) << "no active window";
}

} // namespace
} // namespace korvu::platform
