#include "app/AppPorts.h"

#include "app/CapturePorts.h"
#include "audio/NativeRecordingArchive.h"
#include "platform/app/ClockGapWakeSource.h"
#include "platform/app/HeadlessApplication.h"
#include "platform/browser/BrowserWebAuthenticator.h"
#include "platform/hotkeys/HeadlessHotKeyRegistrar.h"
#include "platform/linux/app/X11FrontmostApplication.h"
#include "platform/linux/browser/XdgBrowserOpener.h"
#include "platform/linux/desktop/DesktopApplication.h"
#include "platform/linux/desktop/DesktopWindow.h"
#include "platform/linux/desktop/FreedesktopNotifications.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/Login1.h"
#include "platform/linux/desktop/WebKitWorkspaceView.h"
#include "platform/linux/desktop/X11Desktop.h"
#include "platform/linux/desktop/X11HotKeyRegistrar.h"
#include "platform/linux/keys/X11KeySynthesizer.h"
#include "platform/linux/pasteboard/X11Pasteboard.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/secrets/LinuxSecretStore.h"
#include "platform/linux/windowpictures/X11WindowPictures.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/notifications/HeadlessUserNotificationCenter.h"
#include "platform/screenshot/HeadlessScreenshotter.h"
#include "platform/web/HeadlessWebView.h"
#include "platform/window/HeadlessWindow.h"
#include "platform/windowpictures/HeadlessWindowPictures.h"
#include "platform/windows/HeadlessOnScreenWindows.h"
#include "service/SessionController.h"

namespace korvu {

std::shared_ptr<platform::Application> productionApplication(MainLoop& loop) {
    std::string reason;
    if (platform::openDesktopDisplay(&reason))
        return std::make_shared<platform::DesktopApplication>(loop);
    Logger("app").notice("no desktop: " + reason + "; running without a window");
    return std::make_shared<platform::HeadlessApplication>(loop);
}

std::function<std::optional<AppDelegate::CurrentEvent>()>
productionCurrentEvent(std::weak_ptr<AppDelegate> delegate) {
    return [delegate]() -> std::optional<AppDelegate::CurrentEvent> {
        auto self = delegate.lock();
        if (!self)
            return std::nullopt;
        auto window = std::dynamic_pointer_cast<platform::DesktopWindow>(self->window);
        if (!window)
            return std::nullopt;
        std::optional<platform::DesktopWindow::HeldPress> held = window->heldPress();
        if (!held)
            return std::nullopt;
        AppDelegate::CurrentEvent event;
        event.type = AppDelegate::CurrentEvent::Type::leftMouseDown;
        event.window = self->window;
        event.pointer = {held->location, held->clickCount};
        return event;
    };
}

std::shared_ptr<platform::UserNotificationCenter> productionNotifications(Executor& executor) {
    if (auto center = platform::FreedesktopNotifications::make(executor))
        return center;
    return std::make_shared<platform::HeadlessUserNotificationCenter>(executor);
}

bool onDesktop(const std::shared_ptr<platform::Application>& app) {
    return std::dynamic_pointer_cast<platform::DesktopApplication>(app) != nullptr;
}

std::shared_ptr<platform::OnScreenWindows>
productionOnScreenWindows(const std::shared_ptr<platform::Application>& app) {
    if (onDesktop(app))
        if (auto windows = platform::X11OnScreenWindows::open())
            return windows;
    return std::make_shared<platform::HeadlessOnScreenWindows>();
}

std::shared_ptr<platform::Screenshotter>
productionScreenshotter(const std::shared_ptr<platform::Application>& app) {
    if (onDesktop(app))
        if (auto screenshots = platform::X11Screenshotter::open())
            return screenshots;
    return std::make_shared<platform::HeadlessScreenshotter>();
}

std::shared_ptr<platform::WindowPictures>
productionWindowPictures(const std::shared_ptr<platform::Application>& app) {
    if (onDesktop(app))
        if (auto pictures = platform::X11WindowPictures::open())
            return pictures;
    return std::make_shared<platform::HeadlessWindowPictures>();
}

void productionDictationDelivery(const std::shared_ptr<platform::Application>& app,
                                 dictation::DictationPorts& ports) {
    if (!onDesktop(app))
        return;
    if (auto pasteboards = platform::X11Pasteboards::open())
        ports.pasteboards = pasteboards;
    if (auto keys = platform::X11KeySynthesizer::open())
        ports.keys = keys;
    if (auto frontmost = platform::X11FrontmostApplication::open())
        ports.frontmost = frontmost;
}

AppDelegate::Ports productionPorts(MainLoop& loop, std::shared_ptr<platform::Application> app,
                                   std::vector<std::string> arguments) {
    AppDelegate::Ports ports;
    ports.executor = &loop;
    ports.arguments = std::move(arguments);
    ports.application = app;
    if (auto desktop = std::dynamic_pointer_cast<platform::DesktopApplication>(app)) {
        GtkApplication* gtk = desktop->gtkApplication();
        ports.makeWindow = [gtk] { return std::make_shared<platform::DesktopWindow>(gtk); };
        ports.makeWebView = [&loop] { return platform::WebKitWorkspaceView::make(loop); };
        // The bar's panels float on the X display.
        if (auto x11 = platform::X11Desktop::open())
            platform::setDesktop(x11);
    } else {
        ports.makeWindow = [] { return std::make_shared<platform::HeadlessWindow>(); };
        ports.makeWebView = [&loop] { return std::make_shared<platform::HeadlessWebView>(loop); };
    }
    if (auto login = platform::Login1WakeSource::make(loop))
        ports.wake = login;
    else
        ports.wake = std::make_shared<platform::ClockGapWakeSource>(loop);
    ports.activity = platform::Login1ProcessActivity::make();
    std::shared_ptr<platform::HotKeyRegistrar> hotKeys;
    if (std::dynamic_pointer_cast<platform::DesktopApplication>(app))
        hotKeys = platform::X11HotKeyRegistrar::open();
    ports.hotKeyRegistrar =
        hotKeys ? hotKeys : std::make_shared<platform::HeadlessHotKeyRegistrar>();
    ports.openArchive = [] { return std::make_shared<audio::NativeRecordingArchive>(); };
    ports.makeSession = [&loop, weakApp = std::weak_ptr<platform::Application>(app)](
                            std::shared_ptr<platform::Window> window) {
        service::SessionController::Dependencies deps;
        deps.secrets = std::make_shared<platform::LinuxSecretStore>();
        auto browser = std::make_shared<platform::XdgBrowserOpener>("xdg-open", &loop);
        deps.browser = browser;
        deps.authenticator = std::make_shared<platform::BrowserWebAuthenticator>(browser, &loop);
        std::weak_ptr<platform::Window> weakWindow = window;
        deps.bringToFront = [weakWindow, weakApp] {
            if (auto w = weakWindow.lock())
                w->makeKeyAndOrderFront();
            if (auto a = weakApp.lock())
                a->activate(true);
        };
        return service::SessionController::make(std::move(deps));
    };
    ports.webOrigin = service::Origins::web();
    ports.notifications = productionNotifications(loop);
    ports.microphoneHolders = AppDelegate::CapturePorts::completed({}).microphoneHolders;
    ports.onScreenWindows = productionOnScreenWindows(app);
    ports.screenshots = productionScreenshotter(app);
    productionDictationDelivery(app, ports.dictationPorts);
    return ports;
}

} // namespace korvu
