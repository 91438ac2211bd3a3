// The desktop ports against a real X server and WebKit: run inside scripts/with-desktop (the
// ctest case platform_desktop_real); skipped where no display can be opened.
#include "core/async/MainLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/desktop/DesktopApplication.h"
#include "platform/linux/desktop/DesktopWindow.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/WebKitWorkspaceView.h"
#include "platform/linux/desktop/X11HotKeyRegistrar.h"
#include "platform/linux/testing/PrivateBus.h"
#include "platform/linux/testing/PrivateDesktop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <thread>
#include <webkit/webkit.h>
// After GTK and WebKit: Xlib's macros clash with their headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

namespace korvu::platform {
namespace {

using platform::testing::privateDesktop;

using testing::spinUntil;

// Only inside the private desktop of the ctest case: never on the developer's own screen.
// Whether the window manager holds the window in a frame of its own: a window it has let go of
// sits on the root again.
bool framedByTheWindowManager(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return false;
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, gdk_x11_surface_get_xid(surface), &root, &parent, &children, &count))
        return false;
    if (children)
        XFree(children);
    return parent != root;
}

// The window's WM_CLASS (instance, class).
std::pair<std::string, std::string> classHint(GtkWidget* window) {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface))
        return {};
    Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
    XClassHint hint{};
    if (!XGetClassHint(display, gdk_x11_surface_get_xid(surface), &hint))
        return {};
    std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "",
                                            hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return out;
}

// What the web view told its delegate, in order; the policy answers with `allow`.
struct RecordingDelegate : NavigationDelegate {
    std::vector<NavigationAction> asked;
    std::vector<NavigationId> started, finished;
    std::vector<std::pair<NavigationId, NavigationError>> failed;
    int terminated = 0;
    std::function<NavigationPolicy(const NavigationAction&)> policy = [](const NavigationAction&) {
        return NavigationPolicy::allow;
    };
    void didStartNavigation(NavigationId id) override { started.push_back(id); }
    void didFinishNavigation(NavigationId id) override { finished.push_back(id); }
    void didFailNavigation(NavigationId id, const NavigationError& error) override {
        failed.emplace_back(id, error);
    }
    void webContentProcessDidTerminate() override { ++terminated; }
    NavigationPolicy decidePolicy(const NavigationAction& action) override {
        asked.push_back(action);
        return policy(action);
    }
};

struct RecordingHandler : ScriptMessageHandler {
    std::vector<ScriptMessage> messages;
    void didReceiveScriptMessage(const ScriptMessage& message) override {
        messages.push_back(message);
    }
};

// A loopback HTTP server for the pages.
class Pages {
public:
    Pages() {
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><p>page</p><iframe src=\"/sub\"></iframe>",
                            "text/html");
        });
        server_.Get("/sub", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><p>sub</p>", "text/html");
        });
        // An opaque-origin page that forges a message event from the trusted origin, then
        // posts for real through its shim.
        server_.Get("/sandboxed", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", "sandbox allow-scripts");
            res.set_content(forgery(url("/").substr(0, url("/").size() - 1)) +
                                "<script>window.webkit.messageHandlers.korvuCapture."
                                "postMessage('from-sandbox');</script>",
                            "text/html");
        });
        // A reply that announces 1 GiB, and one that never ends; both served until the
        // client goes or the server stops.
        server_.Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                std::size_t{1} << 30, "text/html",
                [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    const std::string block(std::min<std::size_t>(length, 65536), 'x');
                    return !stopping_ && sink.write(block.data(), block.size());
                });
        });
        server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "text/html", [this](std::size_t, httplib::DataSink& sink) {
                    static const std::string block = [] {
                        std::string b;
                        while (b.size() < 65536)
                            b += "<p>endless endless endless</p>";
                        return b;
                    }();
                    return !stopping_ && sink.write(block.data(), block.size());
                });
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/page");
        });
        server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 40 && !stopping_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            res.set_content("late", "text/plain");
        });
        // One request per connection: the engine keeps none open past the test.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Pages() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }

    // A page script that dispatches a message event of its own making, as if `origin` had
    // posted it from the top window.
    static std::string forgery(const std::string& origin) {
        return "<!doctype html><script>window.dispatchEvent(new MessageEvent('message', {data: "
               "{korvuMessage: {name: 'korvuCapture', body: 'forged'}}, origin: '" +
               origin + "', source: window}));</script>";
    }

private:
    httplib::Server server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
};

class DesktopPorts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateDesktop(true))
            GTEST_SKIP() << "no private desktop (run by the ctest case platform_desktop_real)";
        view = WebKitWorkspaceView::make(loop);
        view->setNavigationDelegate(delegate);
    }

    MainLoop loop;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<WebKitWorkspaceView> view;
};

TEST_F(DesktopPorts, AsksThePolicyForMainFramesRedirectsAndSubframes) {
    Pages pages;
    const NavigationId id = view->load(pages.url("/redirect"), std::chrono::seconds(20));
    EXPECT_TRUE(view->isLoading());
    ASSERT_TRUE(spinUntil([&] { return !delegate->finished.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(delegate->started, std::vector<NavigationId>{id});
    EXPECT_EQ(delegate->finished, std::vector<NavigationId>{id});
    ASSERT_TRUE(spinUntil([&] { return delegate->asked.size() >= 3; }));
    EXPECT_EQ(delegate->asked[0].url, pages.url("/redirect"));
    EXPECT_EQ(delegate->asked[0].targetFrame, FrameKind::main);
    EXPECT_EQ(delegate->asked[1].url, pages.url("/page"));
    EXPECT_EQ(delegate->asked[1].targetFrame, FrameKind::main);
    // The subframe's navigation is asked too (WebKitGTK does not say for which frame).
    EXPECT_EQ(delegate->asked[2].url, pages.url("/sub"));
    EXPECT_FALSE(view->isLoading());
}

TEST_F(DesktopPorts, ReportsFailuresWithTheLoadingSystemsCodes) {
    Pages pages;
    int closedPort = 0;
    {
        Pages gone;
        closedPort = gone.port();
    }
    struct Case {
        std::string url;
        std::chrono::milliseconds timeout;
        std::string domain;
        std::int64_t code;
    };
    const std::vector<Case> cases{
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/", std::chrono::seconds(20),
         std::string(navigationError::loadingDomain), navigationError::cannotConnectToHost},
        {pages.url("/hang"), std::chrono::milliseconds(400),
         std::string(navigationError::loadingDomain), navigationError::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        delegate->failed.clear();
        const NavigationId id = view->load(c.url, c.timeout);
        ASSERT_TRUE(spinUntil([&] { return !delegate->failed.empty(); }, std::chrono::seconds(20)));
        EXPECT_EQ(delegate->failed.front().first, id);
        EXPECT_EQ(delegate->failed.front().second.domain, c.domain);
        EXPECT_EQ(delegate->failed.front().second.code, c.code);
    }
    // A navigation the policy refuses.
    delegate->failed.clear();
    delegate->policy = [](const NavigationAction&) { return NavigationPolicy::cancel; };
    const NavigationId refused = view->load(pages.url("/page"), std::chrono::seconds(20));
    ASSERT_TRUE(spinUntil([&] { return !delegate->failed.empty(); }));
    EXPECT_EQ(delegate->failed.front().first, refused);
    EXPECT_EQ(delegate->failed.front().second.domain, navigationError::frameDomain);
    EXPECT_EQ(delegate->failed.front().second.code,
              navigationError::frameLoadInterruptedByPolicyChange);
}

TEST_F(DesktopPorts, ScriptsGiveTheirValuesAsJsonOrTheirErrors) {
    view->loadHTML("<!doctype html><p>x</p>", std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !delegate->finished.empty(); }, std::chrono::seconds(20)));
    struct Case {
        std::string script;
        std::optional<nlohmann::json> value;
        bool error;
    };
    const std::vector<Case> cases{
        {"1 + 2", nlohmann::json(3), false},
        {"({a: [1, 'x'], b: null})", nlohmann::json{{"a", {1, "x"}}, {"b", nullptr}}, false},
        {"undefined", std::nullopt, false},
        {"throw new Error('boom')", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        bool done = false;
        std::optional<nlohmann::json> value;
        std::optional<std::string> error;
        view->evaluateScript(c.script,
                             WorkspaceWebView::ScriptResult([&](std::optional<nlohmann::json> v,
                                                                std::optional<std::string> e) {
                                 value = std::move(v);
                                 error = std::move(e);
                                 done = true;
                             }));
        ASSERT_TRUE(spinUntil([&] { return done; }));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(error.has_value(), c.error);
    }
}

TEST_F(DesktopPorts, MessagesCarryTheirFrameAndTheOriginTheEngineSaw) {
    Pages pages;
    auto handler = std::make_shared<RecordingHandler>();
    view->addScriptMessageHandler("korvuCapture", handler);
    // The page posts through its shim; a same-address iframe posts to its parent; a page script
    // cannot reach the handler's own world.
    const std::string html =
        "<!doctype html><script>"
        "window.webkit.messageHandlers.korvuCapture.postMessage('from-page');"
        "window.webkit.messageHandlers.korvuCapture.postMessage({not: 'text'});"
        "</script><iframe srcdoc=\"<script>parent.postMessage({korvuMessage: "
        "{name: 'korvuCapture', body: 'from-frame'}}, '*')</script>\"></iframe>";
    view->loadHTML(html, pages.url("/"));
    ASSERT_TRUE(spinUntil([&] { return handler->messages.size() >= 2; }, std::chrono::seconds(20)));
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(handler->messages.size(), 2u);
    const ScriptMessage& page = handler->messages[0];
    EXPECT_EQ(page.name, "korvuCapture");
    EXPECT_EQ(page.body, "from-page");
    EXPECT_TRUE(page.mainFrame);
    EXPECT_EQ(page.scheme, "http");
    EXPECT_EQ(page.host, "127.0.0.1");
    EXPECT_EQ(page.port, pages.port());
    const ScriptMessage& frame = handler->messages[1];
    EXPECT_EQ(frame.body, "from-frame");
    EXPECT_FALSE(frame.mainFrame);
}

// Events a page makes up are never relayed; a page of an opaque origin is no origin's sender.
TEST_F(DesktopPorts, ForgedMessageEventsAreNotRelayed) {
    Pages pages;
    auto handler = std::make_shared<RecordingHandler>();
    view->addScriptMessageHandler("korvuCapture", handler);
    const std::string origin = "http://127.0.0.1:" + std::to_string(pages.port());
    view->loadHTML(Pages::forgery(origin) +
                       "<script>window.webkit.messageHandlers.korvuCapture.postMessage('real');"
                       "</script>",
                   pages.url("/"));
    ASSERT_TRUE(spinUntil([&] { return handler->messages.size() >= 1; }, std::chrono::seconds(20)));
    view->load(pages.url("/sandboxed"), std::chrono::seconds(20));
    ASSERT_TRUE(spinUntil([&] { return handler->messages.size() >= 2; }, std::chrono::seconds(20)));
    spinUntil([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_EQ(handler->messages.size(), 2u);
    EXPECT_EQ(handler->messages[0].body, "real");
    EXPECT_EQ(handler->messages[0].host, "127.0.0.1");
    const ScriptMessage& sandboxed = handler->messages[1];
    EXPECT_EQ(sandboxed.body, "from-sandbox");
    EXPECT_TRUE(sandboxed.mainFrame);
    EXPECT_EQ(sandboxed.scheme, std::nullopt);
    EXPECT_EQ(sandboxed.host, std::nullopt);
}

// The peak resident memory of this process's WebKit helpers (web and network processes), MiB.
long helpersPeakMiB() {
    long peak = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        std::string line, name;
        long parent = -1, hwm = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:"))
                name = line.substr(5);
            else if (line.starts_with("PPid:"))
                parent = std::stol(line.substr(5));
            else if (line.starts_with("VmHWM:"))
                hwm = std::stol(line.substr(6)) / 1024;
        }
        if (parent == ::getpid() && name.find("WebKit") != std::string::npos)
            peak = std::max(peak, hwm);
    }
    return peak;
}

// What a load may bring in is bounded: an announced reply past 64 MiB fails at once as too
// large, and an endless one fails without the engine's processes growing past their bounds.
// A program of its own: the engine's processes are left busy for a while after.
class DesktopPortsBounds : public DesktopPorts {};

TEST_F(DesktopPortsBounds, ALoadBringsInABoundedAmount) {
    Pages pages;
    const NavigationId huge = view->load(pages.url("/huge"), std::chrono::seconds(20));
    ASSERT_TRUE(spinUntil([&] { return !delegate->failed.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(delegate->failed.front().first, huge);
    EXPECT_EQ(delegate->failed.front().second.code, navigationError::dataLengthExceedsMaximum);

    delegate->failed.clear();
    const NavigationId endless = view->load(pages.url("/endless"), std::chrono::seconds(30));
    long peak = 0;
    ASSERT_TRUE(spinUntil(
        [&] {
            peak = std::max(peak, helpersPeakMiB());
            return !delegate->failed.empty();
        },
        std::chrono::seconds(40)));
    EXPECT_EQ(delegate->failed.front().first, endless);
    std::printf("endless reply: failed with %s %lld, helpers' peak %ld MiB\n",
                delegate->failed.front().second.domain.c_str(),
                static_cast<long long>(delegate->failed.front().second.code), peak);
    EXPECT_LT(peak, 1200) << "MiB";
}

TEST_F(DesktopPorts, AnEndedWebProcessIsReportedAndFailsTheScriptsWaiting) {
    view->loadHTML("<!doctype html><p>x</p>", std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !delegate->finished.empty(); }, std::chrono::seconds(20)));
    std::optional<std::string> error;
    view->evaluateScript("new Promise(() => {})",
                         WebView::ScriptCompletion(
                             [&](std::optional<std::string> e) { error = e.value_or("none"); }));
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view->nativeWidget()));
    ASSERT_TRUE(spinUntil([&] { return delegate->terminated == 1; }));
    ASSERT_TRUE(spinUntil([&] { return error.has_value(); }));
    EXPECT_NE(*error, "none");
}

TEST_F(DesktopPorts, TheCookieStoreSetsListsAndDeletes) {
    http::Cookie cookie;
    cookie.name = "korvu_session_token";
    cookie.value = "v1";
    cookie.domain = "127.0.0.1";
    cookie.path = "/";
    cookie.httpOnly = true;
    cookie.expires = std::chrono::system_clock::time_point(std::chrono::seconds(4102444800));
    const auto run = [&](Task<void> task) {
        bool done = false;
        spawn(loop, [](Task<void> t, bool* flag) -> Task<void> {
            co_await t;
            *flag = true;
        }(std::move(task), &done));
        ASSERT_TRUE(spinUntil([&] { return done; }));
    };
    std::vector<http::Cookie> all;
    const auto list = [&]() -> Task<void> { all = co_await view->cookieStore().allCookies(); };
    run(view->cookieStore().setCookie(cookie));
    run(list());
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], cookie);
    run(view->cookieStore().deleteCookie(cookie));
    run(list());
    EXPECT_TRUE(all.empty());
}

TEST_F(DesktopPorts, TheWindowHidesOnCloseKeepsItsMinimumAndFindsTheStrip) {
    DesktopApplication app(loop);
    app.setMainMenu({{{"", {{"Quit Korvu", MenuAction::terminate, "q"}}}}, -1});
    gchar** accels = gtk_application_get_accels_for_action(app.gtkApplication(), "app.quit");
    ASSERT_TRUE(accels && accels[0]);
    guint key = 0, expectedKey = 0;
    GdkModifierType mods{}, expectedMods{};
    gtk_accelerator_parse(accels[0], &key, &mods);
    gtk_accelerator_parse("<Primary>q", &expectedKey, &expectedMods);
    EXPECT_EQ(key, expectedKey);
    EXPECT_EQ(mods, expectedMods);
    g_strfreev(accels);

    auto window = std::make_shared<DesktopWindow>(app.gtkApplication());
    window->setStyle({true, true, true, true, true, true, true});
    window->setMinimumSize({800, 600});
    window->setContentSize({400, 300});
    EXPECT_EQ(window->contentSize(), (Size{800, 600}));
    window->setReleasedWhenClosed(false);
    auto strip = std::make_shared<View>();
    window->addSubview(view, Anchors::fill());
    window->addSubview(strip, Anchors::topStrip(30));
    EXPECT_EQ(window->hitTest({10, 10}), strip.get());
    EXPECT_EQ(window->hitTest({10, 100}), view.get());
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    ASSERT_TRUE(spinUntil([&] { return framedByTheWindowManager(window->widget()); }));
    // The window manager's frame is the title bar: GTK draws none of its own.
    EXPECT_EQ(gtk_window_get_titlebar(GTK_WINDOW(window->widget())), nullptr);
    EXPECT_EQ(classHint(window->widget()), (std::pair<std::string, std::string>{"korvu", "Korvu"}));
    window->close();
    ASSERT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    // Shown again only once the window manager has let it go: a window mapped again while the
    // window manager is still taking it down is left unmanaged, never focused nor zoomed.
    ASSERT_TRUE(spinUntil([&] { return !framedByTheWindowManager(window->widget()); }));
    window->makeKeyAndOrderFront();
    EXPECT_TRUE(spinUntil([&] { return window->isVisible(); }));

    // The title area's double click: zoomed by the window manager, once it manages the window
    // (a state request sent before is dropped), and back the same way.
    ASSERT_TRUE(spinUntil([&] { return framedByTheWindowManager(window->widget()); }));
    window->zoom();
    EXPECT_TRUE(spinUntil([&] { return window->isZoomed(); }));
    window->zoom();
    EXPECT_TRUE(spinUntil([&] { return !window->isZoomed(); }));
}

// A key pressed in the focused page (as the record hot key's modifiers are) leaves the window's
// frame clock still: nothing the view holds keeps it ticking at the display rate afterwards.
TEST_F(DesktopPorts, AKeyInThePageLeavesTheFrameClockStill) {
    DesktopApplication app(loop);
    auto window = std::make_shared<DesktopWindow>(app.gtkApplication());
    window->setContentSize({640, 480});
    window->addSubview(view, Anchors::fill());
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(spinUntil([&] { return gtk_window_is_active(GTK_WINDOW(window->widget())); }));
    gtk_widget_grab_focus(view->nativeWidget());
    ASSERT_TRUE(spinUntil([&] { return gtk_widget_has_focus(view->nativeWidget()); }));
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window->widget());
    ASSERT_NE(clock, nullptr);
    int updates = 0;
    const gulong counting = g_signal_connect_swapped(
        clock, "update", G_CALLBACK(+[](int* count) { ++*count; }), &updates);
    const auto framesOver = [&](std::chrono::milliseconds span) {
        updates = 0;
        spinUntil([] { return false; }, span);
        return updates;
    };
    framesOver(std::chrono::milliseconds(1000)); // the window's own entrance settles

    const KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
    XTestFakeKeyEvent(keyboard, shift, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, shift, False, CurrentTime);
    XSync(keyboard, False);
    XCloseDisplay(keyboard);
    framesOver(std::chrono::milliseconds(300));
    // A caret blinking at the display rate would give about 60 frames here.
    EXPECT_LT(framesOver(std::chrono::milliseconds(1000)), 10);
    g_signal_handler_disconnect(clock, counting);
}
} // namespace
} // namespace korvu::platform

namespace korvu::platform {
namespace {

// Where no window manager runs, nothing frames the window: a header bar of its own gives it the
// title bar's buttons and a place to move it by.
TEST(DesktopWindowBare, GetsAHeaderBarWhereNoWindowManagerFramesIt) {
    if (!privateDesktop(true))
        GTEST_SKIP() << "no private desktop (run by the ctest case platform_desktop_window_bare)";
    MainLoop loop;
    DesktopApplication app(loop);
    auto window = std::make_shared<DesktopWindow>(app.gtkApplication());
    window->setStyle({true, true, true, true, true, true, true});
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
    EXPECT_FALSE(framedByTheWindowManager(window->widget()));
    GtkWidget* titlebar = gtk_window_get_titlebar(GTK_WINDOW(window->widget()));
    ASSERT_NE(titlebar, nullptr);
    EXPECT_TRUE(GTK_IS_HEADER_BAR(titlebar));
    EXPECT_TRUE(gtk_header_bar_get_show_title_buttons(GTK_HEADER_BAR(titlebar)));
    EXPECT_EQ(classHint(window->widget()), (std::pair<std::string, std::string>{"korvu", "Korvu"}));
}

// The hot keys through a real X server: XTest presses reach the handler with their id, press
// and release, also with Caps Lock on; a combination another client holds is refused.
class DesktopHotKeys : public ::testing::Test {
protected:
    void SetUp() override {
        if (!privateDesktop(true))
            GTEST_SKIP() << "no private desktop (run by the ctest case platform_desktop_real)";
        keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
        // Keys go where the focus is: with no window focused (a window of an earlier case went
        // away) the server drops them, root grabs and all.
        XSetInputFocus(keyboard, PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(keyboard, False);
    }
    void TearDown() override {
        if (keyboard)
            XCloseDisplay(keyboard);
    }
    void tap(KeySym symbol, std::vector<KeySym> modifiers) {
        for (KeySym m : modifiers)
            XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, m), True, CurrentTime);
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, symbol), True, CurrentTime);
        XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, symbol), False, CurrentTime);
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
            XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, *m), False, CurrentTime);
        XSync(keyboard, False);
    }

    MainLoop loop;
    Display* keyboard = nullptr;
};

TEST_F(DesktopHotKeys, DeliversPressAndReleaseForEveryLockStateAndRefusesAHeldCombination) {
    auto registrar = X11HotKeyRegistrar::open();
    ASSERT_TRUE(registrar);
    std::vector<HotKeyEvent> events;
    registrar->installEventHandler([&](const HotKeyEvent& event) { events.push_back(event); });
    constexpr std::uint32_t controlOption = 0x1000 | 0x800;
    const HotKeyId record{0x4B56484B, 2};
    const auto registration = registrar->registerHotKey(15 /* R */, controlOption, record);
    ASSERT_TRUE(registration);

    const std::vector<std::vector<KeySym>> locks{{}, {XK_Caps_Lock}, {XK_Num_Lock}};
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.size());
        events.clear();
        if (!lock.empty())
            tap(lock.front(), {}); // lock on
        tap(XK_r, {XK_Control_L, XK_Alt_L});
        if (!lock.empty())
            tap(lock.front(), {}); // and off again
        ASSERT_TRUE(spinUntil([&] { return events.size() >= 2; }));
        EXPECT_EQ(events[0].id, record);
        EXPECT_TRUE(events[0].pressed);
        EXPECT_EQ(events[1].id, record);
        EXPECT_FALSE(events[1].pressed);
    }
    // Without the modifiers the key is not ours.
    events.clear();
    tap(XK_r, {});
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_TRUE(events.empty());

    // Another client already holds it.
    auto other = X11HotKeyRegistrar::open();
    EXPECT_EQ(other->registerHotKey(15, controlOption, record), std::nullopt);
    // Released, it can be had.
    registrar->unregisterHotKey(*registration);
    EXPECT_TRUE(other->registerHotKey(15, controlOption, record).has_value());
}

} // namespace
} // namespace korvu::platform
