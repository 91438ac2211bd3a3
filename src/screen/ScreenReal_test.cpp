// Screen following on a real X server with a window manager (the ctest case screen_real_sampler,
// inside scripts/with-desktop): the desktop's picker window, and a window's slides sampled through
// the X11 screenshots into the screen log. Skipped where no private desktop runs.
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "core/files/TemporaryFolder.h"
#include "platform/linux/desktop/DesktopApplication.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/displays/DesktopShareableContent.h"
#include "platform/linux/screenpicker/DesktopContentPicker.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/testing/PrivateBus.h"
#include "platform/linux/testing/PrivateDesktop.h"
#include "platform/linux/testing/X11TestWindows.h"
#include "screen/ScreenContext.h"
#include "screen/ScreenEvent.h"
#include "screen/ScreenEventStore.h"
#include "screen/ScreenPickerBridge.h"
#include "screen/testing/ScreenFakes.h"
#include "screen/testing/ScreenPictures.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <random>
#include <set>
#include <unistd.h>
// After GTK: Xlib's macros clash with its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

namespace korvu::screen {
namespace {

using platform::testing::privateDesktop;

using platform::ContentFilter;
using platform::ContentPickerConfiguration;
using platform::DesktopContentPicker;
using platform::testing::spinUntil;
using platform::testing::X11TestWindows;
namespace fs = std::filesystem;

// A slide: a grid of grey cells, different for each seed.
image::Image slide(std::uint32_t seed) {
    // The seed fixes the whole sequence, so equal seeds give equal pictures and a test can build a
    // slide again to compare it.
    std::mt19937 random(seed);
    std::vector<double> greys(32 * 18);
    for (double& g : greys)
        g = static_cast<double>(random() % 256);
    // With 20 pixels to a cell the picture is 32 × 20 = 640 by 18 × 20 = 360 pixels, the content
    // size the picker test expects.
    return testing::cellPicture(32, 18, greys, 20);
}

// What the picker told, in order.
struct Answers final : platform::ContentPickerObserver {
    std::vector<std::string> told;
    // The content of the latest update; empty while only cancels or failures came.
    std::optional<platform::PickedContent> picked;
    void pickerDidCancel(std::optional<std::uint64_t>) override { told.push_back("cancel"); }
    void pickerDidUpdate(platform::PickedContent content, std::optional<std::uint64_t>) override {
        told.push_back("update");
        picked = std::move(content);
    }
    void pickerStartDidFail(std::exception_ptr) override { told.push_back("failed"); }
};

// Counts the screenshots the real screenshotter takes.
struct CountingScreenshots final : platform::Screenshotter {
    // Null when the screenshotter cannot open; the test asserts it before use.
    std::shared_ptr<platform::X11Screenshotter> real = platform::X11Screenshotter::open();
    std::atomic<int> taken{0};
    Task<image::Image> capture(ContentFilter filter,
                               platform::ScreenshotConfiguration config) override {
        Task<image::Image> picture = real->capture(filter, config);
        image::Image out = co_await picture;
        // Counted after the await, so a capture that throws does not count as taken.
        ++taken;
        co_return out;
    }
};

// Holds two X connections besides GTK's own: the XCB one makes the test windows and reads
// geometry, the Xlib one sends synthetic keys and clicks. Their effects reach the picker through
// GTK's events, so after an input a test must turn the loop, with spinUntil, before it looks at
// the result.
class ScreenReal : public ::testing::Test {
protected:
    // A skip or a failed assertion returns from here with later members still null; TearDown runs
    // all the same.
    void SetUp() override {
        if (!privateDesktop(true))
            GTEST_SKIP() << "no private desktop (run by the ctest case screen_real_sampler)";
        x = platform::XcbConnection::open();
        ASSERT_TRUE(x);
        made = std::make_unique<X11TestWindows>(x);
        xlib = XOpenDisplay(nullptr);
        ASSERT_NE(xlib, nullptr);
        picker = DesktopContentPicker::open({});
        ASSERT_TRUE(picker);
    }
    void TearDown() override {
        picker.reset();
        made.reset();
        // The picker's window goes on the loop's next turn.
        spinUntil([] { return false; }, std::chrono::milliseconds(50));
        // Null when the set-up was skipped or stopped early.
        if (xlib)
            XCloseDisplay(xlib);
    }

    // A window of another application (a process that is not this one).
    xcb_window_t other(int px, int py, const image::Image& picture, const std::string& title,
                       const std::string& wmClass) {
        // The parent's process id stands for the other application, since the picker leaves out
        // windows of its own process.
        return made->show(px, py, picture,
                          {false, title, wmClass, static_cast<std::uint32_t>(getppid())});
    }

    // Shown, and holding the keyboard (the window manager gives it the focus).
    bool pickerUp() {
        // Being shown is not enough: synthetic keys go to the window with the focus, so keys sent
        // earlier would miss the picker.
        return spinUntil([&] {
            return picker->isShown() && gtk_window_is_active(GTK_WINDOW(picker->window()));
        });
    }
    // The index counts all rows, displays included, and is also the row's place in the list box.
    // The kind is compared along with the id, because a display's id could equal a window's. Empty
    // when the window is not offered.
    std::optional<std::size_t> rowOf(xcb_window_t w) const {
        const auto& rows = picker->shown();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].content.filter.kind == ContentFilter::Kind::window &&
                rows[i].content.filter.id == w)
                return i;
        return std::nullopt;
    }
    // The centre of a row on the root, in pixels; (0, 0) while it has no place yet.
    std::pair<int, int> rowCentre(std::size_t index) {
        GtkWidget* window = picker->window();
        GtkWidget* row = nullptr;
        // The list is the one list box in the window.
        std::vector<GtkWidget*> pending{window};
        // Walks the widget tree with a stack until a list box yields the row. An index past the
        // end yields null, which ends in (0, 0) below.
        while (!pending.empty() && !row) {
            GtkWidget* w = pending.back();
            pending.pop_back();
            if (GTK_IS_LIST_BOX(w))
                row = GTK_WIDGET(
                    gtk_list_box_get_row_at_index(GTK_LIST_BOX(w), static_cast<int>(index)));
            for (GtkWidget* c = gtk_widget_get_first_child(w); c;
                 c = gtk_widget_get_next_sibling(c))
                pending.push_back(c);
        }
        // A row has no width before its first layout.
        if (!row || gtk_widget_get_width(row) <= 0)
            return {};
        graphene_point_t centre{}, inWindow{};
        centre.x = static_cast<float>(gtk_widget_get_width(row)) / 2;
        centre.y = static_cast<float>(gtk_widget_get_height(row)) / 2;
        if (!gtk_widget_compute_point(row, window, &centre, &inWindow))
            return {};
        double dx = 0, dy = 0;
        // Three steps lead to the root: row to window, window to its surface by this offset,
        // surface to root by its origin. With an origin of 300, an offset of 10 and 120.5 inside
        // the window, x is 300 + 130 = 430.
        gtk_native_get_surface_transform(GTK_NATIVE(window), &dx, &dy);
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        const auto origin =
            x->rootGeometry(static_cast<xcb_window_t>(gdk_x11_surface_get_xid(surface)));
        if (!origin)
            return {};
        return {origin->x + static_cast<int>(dx + inWindow.x),
                origin->y + static_cast<int>(dy + inWindow.y)};
    }
    void key(KeySym symbol, int times = 1) {
        // XTest takes key codes, which depend on the server's keyboard mapping, so the symbol is
        // looked up.
        const KeyCode code = XKeysymToKeycode(xlib, symbol);
        for (int i = 0; i < times; ++i) {
            XTestFakeKeyEvent(xlib, code, True, CurrentTime);
            XTestFakeKeyEvent(xlib, code, False, CurrentTime);
        }
        // Sends the buffered events and waits until the server has handled them; the picker's
        // reaction still needs turns of the loop.
        XSync(xlib, False);
    }

    // Declared first so that it outlives the members below, which use it.
    MainLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<platform::XcbConnection> x;
    std::unique_ptr<X11TestWindows> made;
    ::Display* xlib = nullptr;
    std::shared_ptr<DesktopContentPicker> picker;
};

TEST_F(ScreenReal, ThePickerListsScreensAndOtherWindowsAndAnswersOnceEach) {
    // WM_CLASS is two strings, each ended by a NUL: instance, then class. The length is given
    // because the literal would otherwise stop at the first NUL: 4 + 1 + 4 + 1 = 10.
    const xcb_window_t deck =
        other(900, 500, slide(1), "Quarterly review", std::string("deck\0Deck\0", 10));
    // The class half equals the excluded id configured below; that is what keeps this window out
    // of the rows. The length is 5 + 1 + 19 + 1 = 26.
    const xcb_window_t excluded =
        other(100, 600, slide(2), "Excluded", std::string("korvu\0example.korvu.local\0", 26));
    // Given no foreign process id, unlike the two above, so it counts as this application's
    // window.
    const xcb_window_t own = made->show(600, 100, slide(3), {false, "Own window"});
    auto answers = std::make_shared<Answers>();
    picker->addObserver(answers);
    picker->addObserver(answers); // once however often added

    // Not active: it cannot start.
    picker->present();
    // One entry although the observer was added twice.
    EXPECT_EQ(answers->told, (std::vector<std::string>{"failed"}));
    EXPECT_FALSE(picker->isShown());
    answers->told.clear();

    // Asked separately from the picker, to compare its display rows with: same ids, same order.
    const auto screens = platform::DesktopShareableContent().screens();
    ASSERT_TRUE(screens && !screens->empty());
    struct Case {
        bool windows, displays;
        const char* closeBy;
    } cases[] = {
        {true, true, "escape"},
        {true, false, "close"},
        {false, true, "escape"},
    };
    // Offers both kinds, then windows only, then displays only, and closes the picker by key or by
    // the window's close request. Either way must end in exactly one cancel.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeBy + std::string(c.windows ? " windows" : "") +
                     (c.displays ? " displays" : ""));
        ContentPickerConfiguration configuration;
        configuration.singleWindow = c.windows;
        configuration.singleDisplay = c.displays;
        configuration.excludedBundleId = "example.korvu.local";
        picker->configure(configuration);
        picker->setActive(true);
        picker->present();
        ASSERT_TRUE(pickerUp());
        picker->present(); // already up: no second window
        const auto& rows = picker->shown();

        std::size_t displayRows = 0;
        for (const auto& row : rows)
            if (row.content.filter.kind == ContentFilter::Kind::display) {
                // The count so far is also the index of the screen expected next, so this checks
                // the order too.
                EXPECT_EQ(row.content.filter.id, (*screens)[displayRows]->displayId());
                EXPECT_FALSE(row.content.displayName.empty());
                ++displayRows;
            }
        EXPECT_EQ(displayRows, c.displays ? screens->size() : 0);
        // The screens first.
        for (std::size_t i = 0; i < displayRows; ++i)
            EXPECT_EQ(rows[i].content.filter.kind, ContentFilter::Kind::display);
        EXPECT_FALSE(rowOf(excluded));
        EXPECT_FALSE(rowOf(own));
        if (c.windows) {
            const auto at = rowOf(deck);
            ASSERT_TRUE(at);
            const platform::PickedContent& content = rows[*at].content;
            // The label joins the title and the application's name, while the content keeps them
            // apart.
            EXPECT_EQ(rows[*at].label, "Quarterly review — Deck");
            EXPECT_EQ(content.title, "Quarterly review");
            EXPECT_EQ(content.applicationName, "Deck");
            // The class half of WM_CLASS serves as the bundle id on this desktop.
            EXPECT_EQ(content.bundleId, "Deck");
            EXPECT_EQ(content.filter.contentWidth, 640);
            EXPECT_EQ(content.filter.contentHeight, 360);
            // Nor is the picker itself offered.
            for (const auto& row : rows)
                EXPECT_NE(row.content.title, "Choose a screen or window");
        } else {
            EXPECT_EQ(rows.size(), displayRows);
        }

        if (std::string(c.closeBy) == "escape")
            key(XK_Escape);
        else
            gtk_window_close(GTK_WINDOW(picker->window()));
        ASSERT_TRUE(spinUntil([&] { return !answers->told.empty(); }));
        EXPECT_EQ(answers->told, (std::vector<std::string>{"cancel"}));
        EXPECT_FALSE(picker->isShown());
        // Emptied so that the next round's wait is not satisfied by this round's answer.
        answers->told.clear();
    }

    // A click on the window's row picks it.
    picker->configure({});
    picker->setActive(true);
    picker->present();
    ASSERT_TRUE(pickerUp());
    const auto at = rowOf(deck);
    ASSERT_TRUE(at);
    // Copied, because it is compared after the picker has gone down.
    const platform::PickedContent wanted = picker->shown()[*at].content;
    // Where the row is once the window is laid out and the window manager has placed it.
    std::pair<int, int> centre, last{-1, -1};
    // Clicking too early would hit the place the row had before the window was moved. The place
    // counts as settled when two measurements in a row agree and are not (0, 0); starting from
    // (-1, -1), the first one never does. The inner wait turns the loop between them so that
    // layout and moves can happen.
    ASSERT_TRUE(spinUntil([&] {
        centre = rowCentre(*at);
        const bool settled = centre == last && centre != std::pair<int, int>{};
        last = centre;
        if (!settled)
            spinUntil([] { return false; }, std::chrono::milliseconds(30));
        return settled;
    }));
    const auto [rootX, rootY] = centre;
    // Screen -1 means the one the pointer is on. The pointer must be on the row before the button
    // goes down.
    XTestFakeMotionEvent(xlib, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(xlib, 1, True, CurrentTime);
    XTestFakeButtonEvent(xlib, 1, False, CurrentTime);
    XSync(xlib, False);
    ASSERT_TRUE(spinUntil([&] { return !answers->told.empty(); }));
    EXPECT_EQ(answers->told, (std::vector<std::string>{"update"}));
    // The answer must carry the same content as the row that was clicked.
    EXPECT_EQ(answers->picked, wanted);
    EXPECT_FALSE(picker->isShown());
    answers->told.clear();

    // Made inactive while up: down without an answer.
    picker->configure({});
    picker->setActive(true);
    picker->present();
    // Being shown is enough here, since no key is sent.
    ASSERT_TRUE(spinUntil([&] { return picker->isShown(); }));
    picker->setActive(false);
    EXPECT_FALSE(picker->isShown());
    // Gives a late answer 100 ms to arrive; without it the empty list would prove little.
    spinUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(answers->told.empty());
}

// The centre of a shown GTK window on the root, in pixels.
std::pair<int, int> centreOf(platform::XcbConnection& x, GtkWidget* window) {
    // A 700 by 500 window at (40, 60) has its centre at (390, 310). The result is (0, 0) while the
    // server gives no geometry, which callers treat as not placed yet.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    const auto at = x.rootGeometry(static_cast<xcb_window_t>(gdk_x11_surface_get_xid(surface)));
    if (!at)
        return {};
    return {at->x + at->width / 2, at->y + at->height / 2};
}

// The picker takes its texts when it opens (the language may have changed since launch), opens
// over the application's window as its dialog, else in the middle of the screen, and has the
// application's WM_CLASS.
TEST_F(ScreenReal, ThePickerOpensInTheLanguageOfTheMomentOverTheApplicationsWindow) {
    std::string title = "Choose a screen or window";
    // The function captures the title by reference, so changing the variable later changes what
    // the next opening shows. This picker replaces the one from the set-up.
    picker = DesktopContentPicker::open([&] {
        DesktopContentPicker::Texts texts;
        texts.title = title;
        return texts;
    });
    ASSERT_TRUE(picker);
    const auto screens = platform::DesktopShareableContent().screens();
    ASSERT_TRUE(screens && !screens->empty());
    // Where the window manager has put it, once that no longer changes.
    const auto settledCentre = [&](GtkWidget* window) {
        std::pair<int, int> centre, last{-1, -1};
        // The result of the wait is not checked: on a timeout the last measurement is returned and
        // the caller's comparison decides.
        spinUntil([&] {
            centre = centreOf(*x, window);
            const bool settled = centre == last && centre != std::pair<int, int>{};
            last = centre;
            if (!settled)
                spinUntil([] { return false; }, std::chrono::milliseconds(50));
            return settled;
        });
        return centre;
    };
    // The window manager's frame may shift a window by its own size.
    const auto near = [](std::pair<int, int> a, std::pair<int, int> b) {
        // At most 40 pixels on either axis: (512, 384) and (540, 400) are near, with differences
        // of 28 and 16, while (512, 384) and (512, 430) are not, with 46.
        return std::abs(a.first - b.first) <= 40 && std::abs(a.second - b.second) <= 40;
    };
    const auto openPicker = [&] {
        picker->configure({});
        picker->setActive(true);
        picker->present();
        return pickerUp();
    };

    ASSERT_TRUE(openPicker());
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker->window())), title.c_str());
    // No application window exists yet, so there is nothing to be a dialog of.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(picker->window())), nullptr);
    const auto& screen = *screens->front();
    // Half the size is the middle in root coordinates only for a screen that begins at (0, 0), as
    // the first one is taken to.
    const std::pair<int, int> screenCentre{static_cast<int>(screen.width()) / 2,
                                           static_cast<int>(screen.height()) / 2};
    const auto alone = settledCentre(picker->window());
    EXPECT_TRUE(near(alone, screenCentre))
        << alone.first << "," << alone.second << " is not the screen's middle";
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(
        xlib, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(picker->window()))),
        &hint));
    EXPECT_STREQ(hint.res_name, "korvu");
    EXPECT_STREQ(hint.res_class, "Korvu");
    // XGetClassHint allocates both names and leaves freeing them to the caller.
    XFree(hint.res_name);
    XFree(hint.res_class);
    // Taken down so that the next presentation opens anew and asks for its texts again.
    picker->setActive(false);

    // The language switched; the application's window up in the top-left.
    title = "اختر شاشة أو نافذة";
    platform::DesktopApplication app(loop);
    // An application window, not a plain one, belongs to the application, which is how the picker
    // can find it as its owner.
    GtkWidget* owner = gtk_application_window_new(app.gtkApplication());
    gtk_window_set_default_size(GTK_WINDOW(owner), 700, 500);
    gtk_window_present(GTK_WINDOW(owner));
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_mapped(owner); }));
    // The window manager's first placement must be over before the move, or it could undo it.
    settledCentre(owner);
    // GTK 4 has no call to place a window, so the move is sent through Xlib, on GTK's own
    // connection.
    XMoveWindow(gdk_x11_display_get_xdisplay(gdk_display_get_default()),
                gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(owner))), 40, 60);
    const auto ownerCentre = settledCentre(owner);
    // Otherwise a picker in the middle of the screen would pass for one over its owner.
    ASSERT_FALSE(near(ownerCentre, screenCentre)) << "the owner must be away from the middle";

    ASSERT_TRUE(openPicker());
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(picker->window())), title.c_str());
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(picker->window())), GTK_WINDOW(owner));
    const auto over = settledCentre(picker->window());
    EXPECT_TRUE(near(over, ownerCentre)) << over.first << "," << over.second << " is not over "
                                         << ownerCentre.first << "," << ownerCentre.second;
    // The picker goes down before the window it is a dialog of is destroyed.
    picker->setActive(false);
    gtk_window_destroy(GTK_WINDOW(owner));
}

// Each slide shown stays long enough to be kept; the unchanged screen after the last adds none.
TEST_F(ScreenReal, AFollowedWindowsNewSlidesAreKeptOnceEachFromTheRealScreen) {
    const image::Image slides[] = {slide(11), slide(12), slide(13)};
    // The window shows the first slide from the start; the loop below only changes it from the
    // second on.
    const xcb_window_t deck =
        other(1100, 600, slides[0], "Board deck", std::string("deck\0Deck\0", 10));
    TemporaryFolder folder("korvu-screen-real-");
    const fs::path recording = folder.path() / "M-1";
    testing::FakeScreenService service;
    auto screenshots = std::make_shared<CountingScreenshots>();
    ASSERT_TRUE(screenshots->real);

    ScreenContext::Ports ports;
    // The screenshots are real and the transport is the fake service's. Both executors are the
    // fixture's loop, so work posted to them advances only while the test turns it.
    ports.screenshots = screenshots;
    ports.transport = service.transport();
    ports.executor = &loop;
    ports.uploadExecutor = &loop;
    const auto context = ScreenContext::make(
        nullptr, std::make_shared<ScreenPickerBridge>(picker, loop), [](std::string) {}, ports);
    context->settings.consentShownAt = "2026-09-20T00:00:00Z";
    context->config.sampleInterval = 0.15;
    // The slides' own size, 640 by 360.
    context->config.captureWidth = 640;
    context->config.captureHeight = 360;
    context->begin("M-1", recording, loop.clock().wallNow());

    // Picked through the picker's rows with the keyboard.
    context->requestFollow();
    ASSERT_TRUE(pickerUp());
    const auto row = rowOf(deck);
    ASSERT_TRUE(row);
    // Relies on the first row being selected when the picker opens: row 0 needs no press, row 2
    // needs two.
    key(XK_Down, static_cast<int>(*row));
    key(XK_Return);
    ASSERT_TRUE(spinUntil([&] { return context->isFollowing(); }));
    EXPECT_FALSE(picker->isShown());
    // Searched for and not compared whole, as the target's text may hold more than the title.
    EXPECT_NE(context->followedTarget().find("Board deck"), std::string::npos)
        << context->followedTarget();

    for (std::size_t i = 0; i < std::size(slides); ++i) {
        SCOPED_TRACE("slide " + std::to_string(i + 1));
        if (i > 0)
            ASSERT_TRUE(made->showsPicture(deck, slides[i]));
        // Waits for the slide to be kept before the next replaces it. A changed picture is first
        // pending and needs a further matching sample, so changing it sooner could lose a slide.
        ASSERT_TRUE(spinUntil([&] { return context->slides() == static_cast<std::int64_t>(i + 1); },
                              std::chrono::seconds(15)));
    }
    // The last slide stays: many more samples, no new slide.
    const int before = screenshots->taken;
    // Counts finished captures instead of waiting a fixed time, so that a slow machine still
    // compares at least eight more samples.
    ASSERT_TRUE(spinUntil([&] { return screenshots->taken >= before + 8; }));
    EXPECT_EQ(context->slides(), 3);

    TaskHandle<void> finishing = spawn(loop, context->finish());
    // The task was started on this loop, so the loop has to turn for it to finish; the result is
    // taken only once it is done.
    ASSERT_TRUE(spinUntil([&] { return finishing.isDone(); }));
    finishing.result();

    // On disk: one event per slide (an event's growing span rewrites it under its id).
    std::ifstream lines(recording / ScreenEventStore::eventsFileName);
    std::set<std::string> ids;
    std::vector<std::string> hashes;
    for (std::string line; std::getline(lines, line);) {
        const ScreenEvent event = ScreenEvent::decode(nlohmann::json::parse(line));
        // The insertion succeeds only for the first line of an id, so an event rewritten as it
        // grew gives one hash: lines a, a, b leave two.
        if (ids.insert(event.id).second)
            hashes.push_back(event.hash);
        EXPECT_EQ(event.meetingId, "M-1");
    }
    EXPECT_EQ(ids.size(), 3u);
    // Three distinct hashes show that the events are three different slides and not one kept three
    // times.
    EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()).size(), 3u);
    std::size_t thumbnails = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(recording / ScreenEventStore::thumbnailsFolder))
        ++thumbnails;
    // One thumbnail for each event, however many lines the event has in the log.
    EXPECT_EQ(thumbnails, 3u);
}

} // namespace
} // namespace korvu::screen
