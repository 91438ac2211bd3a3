// The X11 desktop, window list and screenshots: the pure parts here, the rest against a real X
// server inside scripts/with-desktop (the ctest case platform_x11_real); those cases skip
// themselves where no private desktop is running.
#include "core/Error.h"
#include "core/async/MainLoop.h"
#include "core/files/TemporaryFolder.h"
#include "platform/linux/desktop/X11Desktop.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/displays/DesktopShareableContent.h"
#include "platform/linux/screenshot/X11ScreenPermissions.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/testing/PrivateBus.h"
#include "platform/linux/testing/PrivateDesktop.h"
#include "platform/linux/testing/X11TestWindows.h"
#include "platform/linux/windowpictures/X11WindowPictures.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/permissions/FakePermissions.h"
#include "platform/window/View.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
// After the others: Xlib's macros clash with their headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvu::platform {
namespace {

using platform::testing::privateDesktop;

using testing::spinUntil;

TEST(X11OnScreenWindowsOwners, MapsTheWindowClassesOfKnownApplicationsAndNoOthers) {
    struct Case {
        const char* instance;
        const char* wmClass;
        std::string_view id;
    } cases[] = {
        {"google-chrome", "Google-chrome", "com.google.Chrome"},
        {"chromium", "Chromium", "com.google.Chrome"},
        {"Navigator", "firefox", "org.mozilla.firefox"},
        {"Navigator", "firefox-esr", "org.mozilla.firefox"},
        {"brave-browser", "Brave-browser", "com.brave.Browser"},
        {"microsoft-edge", "Microsoft-edge", "com.microsoft.edgemac"},
        {"zoom", "zoom", "us.zoom.xos"},
        {"teams-for-linux", "teams-for-linux", "com.microsoft.teams2"},
        {"gnome-terminal-server", "Gnome-terminal", ""},
        {"", "", ""},
        {"chrome-extension", "Chrome-extension", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wmClass);
        EXPECT_EQ(X11OnScreenWindows::applicationId(c.instance, c.wmClass), c.id);
    }
}

// The names the desktop shows, from entries in folders of the test's own (GLib reads its
// folders once, at its first look: the case runs alone, as ctest runs it).
TEST(X11OnScreenWindowsNames, NamesTheApplicationAsItsDesktopEntryElseByItsClass) {
    TemporaryFolder folder;
    const auto applications = folder.path() / "data/applications";
    std::filesystem::create_directories(applications);
    const auto entry = [&](const std::string& file, const std::string& body) {
        std::ofstream(applications / file) << "[Desktop Entry]\nType=Application\nExec=true\n"
                                           << body;
    };
    entry("org.mozilla.firefox.desktop", "Name=Firefox\nStartupWMClass=firefox\n");
    entry("zoom.desktop", "Name=Zoom Workplace\n");
    entry("Deck.desktop", "Name=Slide Deck\nNoDisplay=true\n");
    ::setenv("XDG_DATA_HOME", (folder.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder.path() / "data").c_str(), 1);
    const gchar* const* dirs = g_get_system_data_dirs();
    if (!dirs[0] || dirs[0] != (folder.path() / "data").string())
        GTEST_SKIP() << "GLib read the desktop's folders before this case (run it alone)";
    struct Case {
        const char* instance;
        const char* wmClass;
        const char* name;
    } cases[] = {
        {"Navigator", "firefox", "Firefox"}, // the entry's StartupWMClass
        {"Navigator", "Firefox", "Firefox"}, // in any case
        {"zoom", "zoom", "Zoom Workplace"},  // the entry named after the class
        {"deck", "Deck", "Slide Deck"},      // also one the menus do not show
        {"telegram-desktop", "TelegramDesktop", "TelegramDesktop"}, // no entry: the class
        {"zoom", "Zoom-helper", "Zoom Workplace"}, // the entry named after the instance
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wmClass);
        EXPECT_EQ(X11OnScreenWindows::applicationName(c.instance, c.wmClass), c.name);
    }
}

image::Image halves(int width, int height) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool left = x < width / 2;
            p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = 255;
        }
    return image::Image::fromRGBA(width, height, std::move(rgba));
}

// What a window's title property becomes in the list: text, whatever the encoding, that can
// neither reorder itself nor grow without bound.
TEST(X11OnScreenWindowsTitles, DecodesEveryEncodingAndNeutralisesWhatCouldMislead) {
    using E = X11OnScreenWindows::TitleEncoding;
    struct Case {
        const char* name;
        E encoding;
        std::string bytes;
        std::string title;
    };
    const Case cases[] = {
        {"UTF-8 as it is", E::utf8, "Meet – abc ✓", "Meet – abc ✓"},
        {"bytes of no UTF-8", E::utf8,
         "a\xff\xc3"
         "b",
         "a\uFFFD\uFFFDb"},
        {"a right-to-left override", E::utf8, "Bank\u202e gnp.exe", "Bank gnp.exe"},
        {"isolates and embeddings", E::utf8, "\u2066a\u2067b\u2068c\u2069\u202a\u202b\u202c\u202d",
         "abc"},
        {"Latin-1 STRING", E::latin1, "Caf\xe9 \xbd", "Café ½"},
        {"compound text, Latin-1 right half", E::compoundText, "Caf\xe9", "Café"},
        {"compound text, a UTF-8 segment", E::compoundText,
         "x \x1b%G\xe2\x9c\x93\xe2\x80\xae\x1b%@ y", "x ✓ y"},
        {"compound text, another set", E::compoundText,
         "a\x1b$(B\x30\x21\x1b(B"
         "b",
         "a\uFFFD\uFFFDb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(X11OnScreenWindows::titleText(c.encoding, c.bytes), c.title) << c.name;

    // Cut at the bound, on a character boundary.
    const std::string longTitle = "x" + std::string(6000, 'a').replace(4094, 3, "✓");
    const std::string cut = X11OnScreenWindows::titleText(E::utf8, longTitle);
    EXPECT_EQ(cut.size(), 4095u);
    EXPECT_EQ(cut, longTitle.substr(0, 4095));
}

TEST(X11ScreenshotterFit, KeepsTheAspectOnBlackOrStretchesAsAsked) {
    const image::Image picture = halves(200, 100);
    const image::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, black{0, 0, 0, 255};
    struct Case {
        int width, height;
        bool fit;
        int outWidth, outHeight;
        std::vector<std::pair<std::pair<int, int>, image::Rgba>> pixels;
    } cases[] = {
        // Same aspect: just smaller.
        {100, 50, true, 100, 50, {{{10, 25}, red}, {{90, 25}, blue}}},
        // Taller than the content: black bars above and below.
        {100,
         100,
         true,
         100,
         100,
         {{{50, 5}, black}, {{10, 50}, red}, {{90, 50}, blue}, {{50, 95}, black}}},
        // Wider: bars left and right.
        {300,
         100,
         true,
         300,
         100,
         {{{10, 50}, black}, {{60, 50}, red}, {{240, 50}, blue}, {{290, 50}, black}}},
        // Stretched: no bars.
        {100, 100, false, 100, 100, {{{1, 1}, red}, {{98, 98}, blue}}},
        // No size asked: the content's own.
        {0, 0, true, 200, 100, {{{0, 0}, red}, {{199, 99}, blue}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const image::Image out = X11Screenshotter::fitted(picture, c.width, c.height, c.fit);
        ASSERT_EQ(out.width(), c.outWidth);
        ASSERT_EQ(out.height(), c.outHeight);
        for (const auto& [at, colour] : c.pixels)
            EXPECT_EQ(out.pixel(at.first, at.second), colour) << at.first << "," << at.second;
    }
}

// --- against the private X server

// A second client of the display: the test's own windows, pointer and property changes.
class X11Real : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateDesktop())
            GTEST_SKIP() << "no private desktop (run by the ctest case platform_x11_real)";
        // One connection for all the cases: the window ids of one case are never another's.
        static std::shared_ptr<XcbConnection> shared = XcbConnection::open();
        x = shared;
        ASSERT_TRUE(x);
        made = std::make_unique<testing::X11TestWindows>(x);
        xlib = XOpenDisplay(nullptr);
        ASSERT_NE(xlib, nullptr);
    }
    void TearDown() override {
        made.reset();
        if (xlib)
            XCloseDisplay(xlib);
    }

    // Returns once the server has done what was sent before.
    void sync() { made->sync(); }

    // A window at root pixels (px, py), painted with `picture` once it shows; managed by the
    // window manager unless `overrideRedirect`.
    xcb_window_t window(int px, int py, const image::Image& picture, bool overrideRedirect,
                        const std::string& title = {}, const std::string& wmClass = {}) {
        return made->show(px, py, picture, {overrideRedirect, title, wmClass});
    }

    void paint(xcb_window_t w, const image::Image& picture) { made->paint(w, picture); }

    // The window's position and size on the root, in pixels.
    std::array<int, 4> geometry(xcb_window_t w) {
        const auto g = x->rootGeometry(w);
        if (!g)
            return {};
        return {g->x, g->y, g->width, g->height};
    }

    void click(int rootX, int rootY) {
        XTestFakeMotionEvent(xlib, -1, rootX, rootY, CurrentTime);
        XTestFakeButtonEvent(xlib, 1, True, CurrentTime);
        XTestFakeButtonEvent(xlib, 1, False, CurrentTime);
        XSync(xlib, False);
    }

    MainLoop loop;
    ScopedMainExecutor main{loop};
    std::shared_ptr<XcbConnection> x;
    ::Display* xlib = nullptr;
    std::unique_ptr<testing::X11TestWindows> made;
};

// A view that shows a colour and counts what the pointer did to it.
struct Probe : View {
    explicit Probe(Color colour) { layer().setBackgroundColor(colour); }
    int downs = 0, drags = 0, ups = 0, entered = 0, exited = 0;
    Point lastDown, lastDrag, lastUp;
    void mouseDown(const PointerEvent& e) override { ++downs, lastDown = e.location; }
    void mouseDragged(const PointerEvent& e) override { ++drags, lastDrag = e.location; }
    void mouseUp(const PointerEvent& e) override { ++ups, lastUp = e.location; }
    void mouseEntered() override { ++entered; }
    void mouseExited() override { ++exited; }
};

TEST_F(X11Real, AStillPanelSendsNothingAndAChangeOrAnExposureOnlyItsPixels) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    auto panel = Panel::make();
    // Round corners: the window is cut to an outline, which exposes it when set.
    panel->contentView()->layer().setCornerRadius(20);
    panel->contentView()->layer().setMasksToBounds(true);
    auto left = std::make_shared<Probe>(Color{0, 1, 0, 1});
    auto right = std::make_shared<Probe>(Color{0, 0, 1, 1});
    left->setFrame(makeRect(0, 0, 120, 60));
    right->setFrame(makeRect(120, 0, 120, 60));
    panel->contentView()->addSubview(left);
    panel->contentView()->addSubview(right);
    panel->setFrame(makeRect(300, 200, 240, 60));
    panel->orderFront();
    ASSERT_TRUE(spinUntil([&] { return desktop->windowOf(*panel) != 0; }));
    auto screenshots = X11Screenshotter::open();
    ASSERT_TRUE(screenshots);
    const ContentFilter area{ContentFilter::Kind::window, desktop->windowOf(*panel)};
    auto pixel = [&](int px) {
        return screenshots->take(area, {240, 60, false, true}).pixel(px, 30);
    };
    ASSERT_TRUE(spinUntil([&] { return pixel(60) == image::Rgba{0, 255, 0, 255}; }));

    // Several idle ticks with nothing changed: nothing is drawn or sent.
    const std::uint64_t frames = desktop->framesSent();
    spinUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(desktop->framesSent(), frames);

    right->layer().setBackgroundColor(Color{1, 0, 0, 1});
    ASSERT_TRUE(spinUntil([&] { return pixel(180) == image::Rgba{255, 0, 0, 255}; }));
    EXPECT_EQ(pixel(60), (image::Rgba{0, 255, 0, 255}));
    EXPECT_EQ(desktop->framesSent(), frames + 1);

    // Covered and uncovered: what the server lost comes back as it was, without a new frame.
    const image::Image white =
        image::Image::fromRGBA(400, 200, std::vector<std::uint8_t>(400 * 200 * 4, 255));
    const xcb_window_t cover = window(250, x->rootHeight() - 300, white, true);
    sync();
    made->destroy(cover);
    sync();
    ASSERT_TRUE(spinUntil([&] {
        return pixel(60) == image::Rgba{0, 255, 0, 255} &&
               pixel(180) == image::Rgba{255, 0, 0, 255};
    }));
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->framesSent(), frames + 1);
}

// A view whose drawing follows the clock while `moving`.
struct Ticking : Probe {
    using Probe::Probe;
    bool moving = false;
    bool drawsOverTime() const override { return moving; }
};

// A still panel wakes nothing; a change is drawn once at the next frame, however many values
// it touched; what moves with the clock (a layer animation, drawing over time) asks for frames
// only while it runs.
TEST_F(X11Real, APanelDrawsWhenToldAndOnlyWhileSomethingMoves) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    auto panel = Panel::make();
    auto probe = std::make_shared<Ticking>(Color{0, 1, 0, 1});
    probe->setFrame(makeRect(0, 0, 120, 60));
    panel->contentView()->addSubview(probe);
    panel->setFrame(makeRect(300, 200, 120, 60));
    panel->orderFront();
    ASSERT_TRUE(spinUntil([&] { return desktop->framesSent() > 0; }));
    auto idle = [] { spinUntil([] { return false; }, std::chrono::milliseconds(500)); };
    idle();

    const std::uint64_t still = desktop->updates();
    idle();
    EXPECT_EQ(desktop->updates(), still);

    const std::uint64_t frames = desktop->framesSent();
    probe->layer().setBackgroundColor(Color{1, 0, 0, 1});
    probe->layer().setCornerRadius(6);
    probe->setNeedsDisplay();
    idle();
    EXPECT_EQ(desktop->updates(), still + 1);
    EXPECT_EQ(desktop->framesSent(), frames + 1);
    // The same value again is no change.
    probe->layer().setBackgroundColor(Color{1, 0, 0, 1});
    idle();
    EXPECT_EQ(desktop->updates(), still + 1);

    // A quarter second's fade: frames along it, then none once it has landed.
    BasicAnimation fade;
    fade.keyPath = "opacity";
    fade.from = 1.0;
    fade.to = 0.5;
    fade.duration = 0.25;
    probe->layer().addAnimation(fade, "fade");
    idle();
    const std::uint64_t faded = desktop->updates();
    EXPECT_GE(faded, still + 1 + 5);
    EXPECT_LE(faded, still + 1 + 25);
    idle();
    EXPECT_EQ(desktop->updates(), faded);

    // Drawing that follows the clock: a few frames a second while it does.
    probe->moving = true;
    probe->setNeedsDisplay();
    idle();
    const std::uint64_t overTime = desktop->updates();
    EXPECT_GE(overTime, faded + 3);
    EXPECT_LE(overTime, faded + 8);
    probe->moving = false;
    probe->setNeedsDisplay();
    idle();
    const std::uint64_t stopped = desktop->updates();
    idle();
    EXPECT_EQ(desktop->updates(), stopped);
}

// A reply read for a request takes the events before it off the socket; they are handled all
// the same, with nothing else waking the loop.
TEST_F(X11Real, EventsReadAlongWithAReplyAreStillHandled) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    const int rootHeight = x->rootHeight();
    auto panel = Panel::make();
    auto probe = std::make_shared<Probe>(Color{0, 0, 1, 1});
    probe->setFrame(makeRect(0, 0, 120, 60));
    panel->contentView()->addSubview(probe);
    panel->setFrame(makeRect(300, 200, 120, 60));
    panel->orderFront();
    ASSERT_TRUE(spinUntil([&] { return desktop->framesSent() > 0; }));
    XTestFakeMotionEvent(xlib, -1, 0, 0, CurrentTime);
    XSync(xlib, False);
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    const int entered = probe->entered;

    XTestFakeMotionEvent(xlib, -1, 300 + 60, rootHeight - 260 + 30, CurrentTime);
    XSync(xlib, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    desktop->pointerLocation(); // reads the crossing into xcb's queue with its reply
    EXPECT_TRUE(spinUntil([&] { return probe->entered > entered; }, std::chrono::seconds(2)));
}

// The pointer watch: nothing while the pointer rests; a move is told at once and once more
// after the interval; a run of moves is told at the interval's pace, not per move.
TEST_F(X11Real, ThePointerWatchTellsOfMovesAtItsPaceAndNothingWhileStill) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    int told = 0;
    auto watch = desktop->watchPointer(std::chrono::milliseconds(200), [&] { ++told; });
    ASSERT_TRUE(watch) << "the server has XInput 2";
    auto wait = [](int ms) { spinUntil([] { return false; }, std::chrono::milliseconds(ms)); };
    auto moveTo = [&](int px, int py) {
        XTestFakeMotionEvent(xlib, -1, px, py, CurrentTime);
        XSync(xlib, False);
    };
    moveTo(10, 10);
    wait(600);
    told = 0;
    wait(600);
    EXPECT_EQ(told, 0);

    moveTo(400, 300);
    ASSERT_TRUE(spinUntil([&] { return told == 1; }, std::chrono::seconds(2)));
    wait(600);
    EXPECT_EQ(told, 2);

    // Forty moves over a second: about one notice per interval.
    told = 0;
    for (int i = 0; i < 40; ++i) {
        moveTo(400 + 5 * i, 300);
        wait(25);
    }
    wait(600);
    EXPECT_GE(told, 4);
    EXPECT_LE(told, 14);

    // Dropped, it tells nothing more.
    watch.reset();
    told = 0;
    moveTo(20, 20);
    wait(600);
    EXPECT_EQ(told, 0);
}

TEST_F(X11Real, APanelShowsAtItsFrameCutToItsCornersAndItsViewsGetThePointer) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    const int rootHeight = x->rootHeight();
    auto panel = Panel::make();
    panel->contentView()->layer().setCornerRadius(20);
    panel->contentView()->layer().setMasksToBounds(true);
    auto left = std::make_shared<Probe>(Color{0, 1, 0, 1});
    auto right = std::make_shared<Probe>(Color{0, 0, 1, 1});
    left->setFrame(makeRect(0, 0, 120, 60));
    right->setFrame(makeRect(120, 0, 120, 60));
    panel->contentView()->addSubview(left);
    panel->contentView()->addSubview(right);
    panel->setFrame(makeRect(300, 200, 240, 60));
    panel->orderFront();

    // Points, origin bottom-left: the top edge at 260 points is 1080 - 260 pixels down.
    ASSERT_TRUE(spinUntil([&] { return desktop->windowOf(*panel) != 0; }));
    const xcb_window_t shown = desktop->windowOf(*panel);
    ASSERT_TRUE(spinUntil([&] {
        return geometry(shown) == std::array<int, 4>{300, rootHeight - 260, 240, 60};
    }));

    // Drawn: the colours where the views are, the root's black beyond the rounded corner.
    auto screenshots = X11Screenshotter::open();
    ASSERT_TRUE(screenshots);
    const ContentFilter area{ContentFilter::Kind::window, shown};
    image::Image picture;
    ASSERT_TRUE(spinUntil([&] {
        picture = screenshots->take(area, {240, 60, false, true});
        return picture.pixel(60, 30) == image::Rgba{0, 255, 0, 255};
    }));
    EXPECT_EQ(picture.pixel(180, 30), (image::Rgba{0, 0, 255, 255}));
    EXPECT_NE(picture.pixel(1, 1), (image::Rgba{0, 255, 0, 255}));
    EXPECT_NE(picture.pixel(238, 58), (image::Rgba{0, 0, 255, 255}));

    // A click on the right half reaches the right view, in content points from the bottom.
    click(300 + 180, rootHeight - 260 + 15);
    ASSERT_TRUE(spinUntil([&] { return right->ups == 1; }));
    EXPECT_EQ(right->downs, 1);
    EXPECT_EQ(left->downs, 0);
    EXPECT_EQ(right->lastDown.x, 180);
    EXPECT_EQ(right->lastDown.y, 44);
    EXPECT_GE(right->entered, 1);
    // Moving over leaves the one view and enters the other.
    XTestFakeMotionEvent(xlib, -1, 300 + 60, rootHeight - 260 + 30, CurrentTime);
    XSync(xlib, False);
    ASSERT_TRUE(spinUntil([&] { return left->entered >= 1 && right->exited >= 1; }));
    EXPECT_EQ(desktop->pointerLocation().x, 360);
    EXPECT_EQ(desktop->pointerLocation().y, 200 + 29);

    // A press drags on with its view outside the window, to the release.
    XTestFakeMotionEvent(xlib, -1, 300 + 20, rootHeight - 260 + 30, CurrentTime);
    XTestFakeButtonEvent(xlib, 1, True, CurrentTime);
    XTestFakeMotionEvent(xlib, -1, 300 + 20, rootHeight - 260 + 130, CurrentTime);
    XTestFakeButtonEvent(xlib, 1, False, CurrentTime);
    XSync(xlib, False);
    ASSERT_TRUE(spinUntil([&] { return left->ups == 1; }));
    EXPECT_GE(left->drags, 1);
    EXPECT_EQ(left->lastDrag.y, -71);
    EXPECT_EQ(left->lastUp.y, -71);
    EXPECT_EQ(right->drags, 0);

    // The cursor: the view's own over it, the arrow elsewhere, a pushed one over both.
    right->setCursor(Cursor::pointingHand);
    auto cursorAt = [&](int px, int py) {
        XTestFakeMotionEvent(xlib, -1, px, py, CurrentTime);
        XSync(xlib, False);
        spinUntil([] { return false; }, std::chrono::milliseconds(100));
        Reply<xcb_xfixes_get_cursor_image_reply_t> image(xcb_xfixes_get_cursor_image_reply(
            x->get(), xcb_xfixes_get_cursor_image(x->get()), nullptr));
        if (!image)
            return std::vector<std::uint32_t>{};
        const std::uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        return std::vector<std::uint32_t>(p, p + image->width * image->height);
    };
    Reply<xcb_xfixes_query_version_reply_t> fixes(xcb_xfixes_query_version_reply(
        x->get(), xcb_xfixes_query_version(x->get(), 4, 0), nullptr));
    ASSERT_TRUE(fixes);
    const auto overLeft = cursorAt(300 + 60, rootHeight - 260 + 30);
    const auto overRight = cursorAt(300 + 180, rootHeight - 260 + 30);
    EXPECT_NE(overLeft, overRight);
    desktop->pushCursor(Cursor::pointingHand);
    EXPECT_EQ(cursorAt(300 + 60, rootHeight - 260 + 30), overRight);
    desktop->popCursor();
    EXPECT_EQ(cursorAt(300 + 60, rootHeight - 260 + 31), overLeft);

    // Ignoring the mouse, it takes the pointer nowhere.
    panel->setIgnoresMouseEvents(true);
    ASSERT_TRUE(spinUntil([&] {
        Reply<xcb_shape_get_rectangles_reply_t> input(xcb_shape_get_rectangles_reply(
            x->get(), xcb_shape_get_rectangles(x->get(), shown, XCB_SHAPE_SK_INPUT), nullptr));
        return input && input->rectangles_len == 0;
    }));
    panel->setIgnoresMouseEvents(false);

    // An animation moves the window along to its end.
    PanelAnimation move;
    move.frame = makeRect(600, 400, 240, 60);
    move.duration = 0.15;
    panel->animate(move);
    ASSERT_TRUE(spinUntil([&] {
        return geometry(shown) == std::array<int, 4>{600, rootHeight - 460, 240, 60};
    }));
    auto mapState = [&] {
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(
            x->get(), xcb_get_window_attributes(x->get(), shown), nullptr));
        return a ? a->map_state : -1;
    };
    // Faded out wholly it is not shown; fading in, it shows before the fade ends.
    panel->setAlpha(0);
    ASSERT_TRUE(spinUntil([&] { return mapState() == XCB_MAP_STATE_UNMAPPED; }));
    PanelAnimation fadeIn;
    fadeIn.alpha = 1;
    fadeIn.duration = 3;
    panel->animate(fadeIn);
    ASSERT_TRUE(spinUntil([&] { return mapState() == XCB_MAP_STATE_VIEWABLE; }));
    EXPECT_TRUE(panel->isAnimating());
    // Ordered out, the window goes; the panel's end destroys it.
    panel->orderOut();
    ASSERT_TRUE(spinUntil([&] { return mapState() == XCB_MAP_STATE_UNMAPPED; }));
    panel.reset();
    EXPECT_TRUE(spinUntil([&] { return geometry(shown) == std::array<int, 4>{}; }));
}

// The setting is kept once read; a change of it must still reach the answer.
TEST_F(X11Real, ReduceMotionFollowsTheAnimationsSettingAfterTheFirstRead) {
    ASSERT_TRUE(gtk_init_check());
    const std::shared_ptr<X11Desktop> desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    GtkSettings* settings = gtk_settings_get_default();
    ASSERT_NE(settings, nullptr);
    g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
    EXPECT_FALSE(desktop->reduceMotion());
    g_object_set(settings, "gtk-enable-animations", FALSE, nullptr);
    EXPECT_TRUE(desktop->reduceMotion());
    g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
    EXPECT_FALSE(desktop->reduceMotion());
}

TEST_F(X11Real, PanelsStackByTheirLevelAboveOrdinaryWindows) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    ScopedDesktop scope(desktop);
    auto floating = Panel::make();
    floating->setLevel(WindowLevel::floating);
    auto below = Panel::make();
    below->setLevel(WindowLevel::belowFloating);
    for (const auto& panel : {floating, below}) {
        panel->contentView()->layer().setBackgroundColor(Color{1, 0, 0, 1});
        panel->setFrame(makeRect(700, 500, 100, 100));
        panel->orderFront();
    }
    ASSERT_TRUE(
        spinUntil([&] { return desktop->windowOf(*floating) && desktop->windowOf(*below); }));
    // The root's children, bottom to top.
    auto order = [&] {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), x->root()), nullptr));
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return std::vector<xcb_window_t>(children,
                                         children + xcb_query_tree_children_length(tree.get()));
    };
    auto position = [&](xcb_window_t w) {
        const auto all = order();
        return std::find(all.begin(), all.end(), w) - all.begin();
    };
    // Shown later, the lower level still stays under the higher one.
    ASSERT_TRUE(spinUntil([&] {
        return position(desktop->windowOf(*floating)) > position(desktop->windowOf(*below));
    }));
    // A window mapped and raised afterwards goes under both.
    const xcb_window_t raised = window(600, 450, halves(50, 50), false, "raised");
    const std::uint32_t top = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x->get(), raised, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    sync();
    ASSERT_TRUE(spinUntil([&] {
        const auto all = order();
        // The managed window sits in its frame: the frame is the root's child.
        xcb_window_t frame = raised;
        for (;;) {
            Reply<xcb_query_tree_reply_t> t(
                xcb_query_tree_reply(x->get(), xcb_query_tree(x->get(), frame), nullptr));
            if (!t || t->parent == x->root())
                break;
            frame = t->parent;
        }
        return position(frame) < position(desktop->windowOf(*below));
    }));
    // A window of no window manager raised over them, as a screen locker is, stays on top.
    const xcb_window_t locker = window(0, 0, halves(1920, 1080), true);
    xcb_configure_window(x->get(), locker, XCB_CONFIG_WINDOW_STACK_MODE, &top);
    sync();
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(order().back(), locker);
    // Shown again beneath it, the panels go under it.
    floating->orderOut();
    below->orderOut();
    floating->orderFront();
    below->orderFront();
    ASSERT_TRUE(spinUntil([&] {
        return position(desktop->windowOf(*floating)) > position(desktop->windowOf(*below));
    }));
    EXPECT_EQ(order().back(), locker);
}

TEST_F(X11Real, TheScreensVisibleFrameFollowsTheWorkAreaAndTellsTheObservers) {
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    const std::vector<Screen> before = desktop->screens();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].frame, makeRect(0, 0, 1920, 1080));
    int told = 0;
    desktop->observeScreens([&] { ++told; });

    // A panel 30 pixels high along the top, as a window manager publishes it.
    const xcb_atom_t workArea = x->atom("_NET_WORKAREA");
    const auto saved = x->cardinals(x->root(), workArea, XCB_ATOM_CARDINAL);
    const std::uint32_t area[4] = {0, 30, 1920, 1050};
    xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, x->root(), workArea, XCB_ATOM_CARDINAL, 32,
                        4, area);
    xcb_flush(x->get());
    const bool changed = spinUntil([&] { return told > 0; });
    const std::vector<Screen> after = desktop->screens();
    if (saved)
        xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, x->root(), workArea, XCB_ATOM_CARDINAL,
                            32, static_cast<std::uint32_t>(saved->size()), saved->data());
    else
        xcb_delete_property(x->get(), x->root(), workArea);
    xcb_flush(x->get());
    ASSERT_TRUE(changed);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].frame, makeRect(0, 0, 1920, 1080));
    EXPECT_EQ(after[0].visibleFrame, makeRect(0, 0, 1920, 1050));
    ASSERT_TRUE(desktop->mainScreen());
    EXPECT_EQ(desktop->mainScreen()->frame, after[0].frame);
}

TEST_F(X11Real, TheWindowListShowsAManagedWindowWithItsTitlePidOwnerAndBounds) {
    const image::Image picture = halves(320, 200);
    const std::string title = "Meet – abc-defg-hij ✓";
    const xcb_window_t w =
        window(400, 300, picture, false, title, std::string("google-chrome\0Google-chrome\0", 28));
    auto list = X11OnScreenWindows::open();
    ASSERT_TRUE(list);
    std::vector<OnScreenWindow> listed;
    auto mine = [&]() -> const OnScreenWindow* {
        for (const auto& entry : listed)
            if (entry.id == w)
                return &entry;
        return nullptr;
    };
    // Listed once the window manager has taken it.
    ASSERT_TRUE(spinUntil([&] {
        listed = list->read();
        return mine() != nullptr;
    }));
    const std::array<int, 4> g = geometry(w);
    const OnScreenWindow& entry = *mine();
    EXPECT_EQ(entry.title, title);
    EXPECT_EQ(entry.pid, getpid());
    EXPECT_EQ(entry.owner, "com.google.Chrome");
    EXPECT_EQ(entry.applicationName, "Google-chrome");
    EXPECT_EQ(entry.layer, 0);
    EXPECT_EQ(entry.bounds, makeRect(g[0], x->rootHeight() - g[1] - 200, 320, 200));
    // Where it was put, give or take the window manager's frame.
    EXPECT_NEAR(g[0], 400, 40);
    EXPECT_NEAR(g[1], 300, 40);

    // A legacy Latin-1 WM_NAME is decoded; a title of megabytes is read no further than its
    // bound.
    xcb_connection_t* c = x->get();
    xcb_delete_property(c, w, x->atom("_NET_WM_NAME"));
    const std::string latin1 = "Caf\xe9";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(latin1.size()), latin1.data());
    xcb_flush(c);
    ASSERT_TRUE(spinUntil([&] {
        listed = list->read();
        return mine() && mine()->title == "Café";
    }));
    const std::string huge(4 << 20, 'n');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, x->atom("_NET_WM_NAME"),
                        x->atom("UTF8_STRING"), 8, static_cast<std::uint32_t>(huge.size()),
                        huge.data());
    xcb_flush(c);
    ASSERT_TRUE(spinUntil([&] {
        listed = list->read();
        return mine() && mine()->title && mine()->title->starts_with("nnn");
    }));
    EXPECT_EQ(mine()->title->size(), X11OnScreenWindows::maxTitleBytes);

    // The newest window is in front.
    const xcb_window_t front = window(100, 100, halves(50, 50), false, "front");
    ASSERT_TRUE(spinUntil([&] {
        listed = list->read();
        return !listed.empty() && listed.front().id == front;
    }));
    ASSERT_NE(mine(), nullptr);
}

TEST_F(X11Real, AScreenshotOfAWindowOrDisplayHasItsPixelsAtTheAskedSize) {
    const image::Image picture = halves(200, 100);
    const xcb_window_t w = window(50, 60, picture, true);
    auto screenshots = X11Screenshotter::open();
    ASSERT_TRUE(screenshots);
    const image::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};

    // Half size, through shared memory on this local server.
    const image::Image half = screenshots->take({ContentFilter::Kind::window, w}, {100, 50});
    EXPECT_TRUE(screenshots->usedSharedMemory());
    ASSERT_EQ(half.width(), 100);
    ASSERT_EQ(half.height(), 50);
    EXPECT_EQ(half.pixel(10, 25), red);
    EXPECT_EQ(half.pixel(90, 25), blue);

    // The display the shareable content lists, at its own size: the window where it is.
    const auto displays = DesktopShareableContent().screens();
    ASSERT_TRUE(displays && !displays->empty());
    const image::Image whole =
        screenshots->take({ContentFilter::Kind::display, displays->front()->displayId()}, {});
    ASSERT_EQ(whole.width(), 1920);
    ASSERT_EQ(whole.height(), 1080);
    EXPECT_EQ(whole.pixel(50 + 10, 60 + 10), red);
    EXPECT_EQ(whole.pixel(50 + 190, 60 + 90), blue);

    // With the cursor over the window, the picture with it differs from the one without.
    XWarpPointer(xlib, 0, DefaultRootWindow(xlib), 0, 0, 0, 0, 50 + 100, 60 + 50);
    XSync(xlib, False);
    const image::Image plain = screenshots->take({ContentFilter::Kind::window, w}, {});
    const image::Image withCursor =
        screenshots->take({ContentFilter::Kind::window, w}, {0, 0, true});
    EXPECT_TRUE(plain.samePixels(picture));
    EXPECT_FALSE(withCursor.samePixels(picture));

    // Gone: the content's error.
    made->destroy(w); // done by the server before the other client asks
    try {
        screenshots->take({ContentFilter::Kind::window, w}, {100, 50});
        ADD_FAILURE() << "a picture of a window that is gone";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), Screenshotter::contentMissing);
    }
}

// The answer of a window-pictures call: never inside the call, then on the main loop.
template <typename T, typename Ask> std::optional<T> answerOf(Ask ask) {
    std::optional<T> answer;
    bool answered = false;
    ask([&](T value) {
        answer = std::move(value);
        answered = true;
    });
    EXPECT_FALSE(answered) << "answered inside the call";
    EXPECT_TRUE(spinUntil([&] { return answered; }));
    return answer;
}

TEST_F(X11Real, WindowPicturesListTheWindowAndPictureItAtAnySizeWithoutThePointer) {
    const image::Image picture = halves(200, 100);
    const xcb_window_t w = window(300, 200, picture, false, "pictured");
    auto pictures = X11WindowPictures::open();
    ASSERT_TRUE(pictures);
    EXPECT_TRUE(pictures->isPermitted());
    using Ids = std::optional<std::vector<std::uint32_t>>;
    using Picture = std::optional<image::Image>;

    // Listed once the window manager has taken it.
    ASSERT_TRUE(spinUntil([&] {
        const auto ids = answerOf<Ids>([&](auto done) { pictures->listWindows(done); });
        return ids && *ids && std::ranges::find(**ids, w) != (*ids)->end();
    }));

    // The pointer over the window is not in its picture.
    XWarpPointer(xlib, 0, DefaultRootWindow(xlib), 0, 0, 0, 0, 300 + 100, 200 + 50);
    XSync(xlib, False);
    const image::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    struct Case {
        int width, height;
        std::vector<std::pair<std::pair<int, int>, image::Rgba>> pixels;
    } cases[] = {
        {200, 100, {}}, // the picture itself, compared whole below
        {100, 50, {{{10, 25}, red}, {{90, 25}, blue}}},
        // Stretched to the asked size, no bars: the halves meet in the middle.
        {400, 100, {{{5, 50}, red}, {{195, 50}, red}, {{205, 50}, blue}, {{395, 50}, blue}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto got =
            answerOf<Picture>([&](auto done) { pictures->capture(w, c.width, c.height, done); });
        ASSERT_TRUE(got && *got);
        const image::Image& shot = **got;
        ASSERT_EQ(shot.width(), c.width);
        ASSERT_EQ(shot.height(), c.height);
        if (c.pixels.empty())
            EXPECT_TRUE(shot.samePixels(picture));
        for (const auto& [at, colour] : c.pixels)
            EXPECT_EQ(shot.pixel(at.first, at.second), colour) << at.first << "," << at.second;
    }

    // No size, or a window that is gone: no picture, and no longer listed.
    const auto empty = answerOf<Picture>([&](auto done) { pictures->capture(w, 0, 50, done); });
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    made->destroy(w);
    const auto gone = answerOf<Picture>([&](auto done) { pictures->capture(w, 100, 50, done); });
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    const auto after = answerOf<Ids>([&](auto done) { pictures->listWindows(done); });
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(std::ranges::find(**after, w), (*after)->end());
}

TEST_F(X11Real, TheReachableDisplayAllowsTheScreenUnlessTheSessionIsWaylands) {
    auto others = std::make_shared<FakePermissions>();
    X11ScreenPermissions permissions(others);
    EXPECT_TRUE(permissions.screenCapturePreflight());
    EXPECT_TRUE(permissions.requestScreenCaptureAccess());
    EXPECT_EQ(others->screenCaptureRequests, 0);
    // Under Wayland the X server sees only its own clients: the others decide.
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    const bool refused = permissions.screenCapturePreflight();
    others->screenCapture = true;
    const bool fromOthers = permissions.screenCapturePreflight();
    unsetenv("XDG_SESSION_TYPE");
    EXPECT_FALSE(refused);
    EXPECT_TRUE(fromOthers);
}

// Last: the compositor's going away unredirects and exposes every window.
// A compositing manager for the one case, ended by its pid.
class Compositor {
public:
    Compositor() {
        char name[] = "xcompmgr";
        char* argv[] = {name, nullptr};
        if (posix_spawnp(&pid_, name, nullptr, nullptr, argv, environ) != 0)
            pid_ = 0;
    }
    ~Compositor() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

TEST_F(X11Real, WithACompositorPanelsAreTranslucentAndWindowsArePicturedUnderThem) {
    Compositor compositor;
    if (!compositor.started())
        GTEST_SKIP() << "no xcompmgr";
    ASSERT_TRUE(spinUntil([&] { return x->compositing(); }));
    auto desktop = X11Desktop::open();
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(desktop->translucent());
    ScopedDesktop scope(desktop);
    // Over a white window, a half-transparent green panel with round corners.
    const image::Image white =
        image::Image::fromRGBA(300, 120, std::vector<std::uint8_t>(300 * 120 * 4, 255));
    const xcb_window_t behind = window(200, 200, white, true);
    auto panel = Panel::make();
    panel->contentView()->layer().setBackgroundColor(Color{0, 1, 0, 1});
    panel->contentView()->layer().setCornerRadius(20);
    panel->setFrame(makeRect(230, x->rootHeight() - 200 - 100, 240, 80));
    panel->setAlpha(0.5);
    panel->orderFront();
    ASSERT_TRUE(spinUntil([&] { return desktop->windowOf(*panel) != 0; }));
    auto screenshots = X11Screenshotter::open();
    image::Image picture;
    const ContentFilter root{ContentFilter::Kind::display, x->root()};
    // Green at half strength over white, white beyond the corner.
    ASSERT_TRUE(spinUntil([&] {
        // Painted again: a window the compositor took over meanwhile may have lost its content.
        paint(behind, white);
        picture = screenshots->take(root, {});
        const image::Rgba p = picture.pixel(230 + 120, 220 + 40);
        return p.g == 255 && p.r > 110 && p.r < 145;
    })) << int(picture.pixel(350, 260).r)
        << "," << int(picture.pixel(350, 260).g);
    EXPECT_EQ(picture.pixel(231, 221), (image::Rgba{255, 255, 255, 255}));
    // The covered window's own picture: white, without the panel over it.
    EXPECT_TRUE(screenshots->take({ContentFilter::Kind::window, behind}, {}).samePixels(white));
}

} // namespace
} // namespace korvu::platform
