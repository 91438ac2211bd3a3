/*
 * Picks, while the program runs, the implementation behind each of the delegate's ports: one that
 * reaches a Linux desktop service, or a fallback where that service cannot be had. The functions
 * in machine share connections and services across the process through weak pointers, so they live
 * only as long as somebody uses them. productionApplication makes the first choice, and the later
 * functions read it back by casting the application to DesktopApplication. productionPorts then
 * gathers the parts into one structure, partly as closures that the delegate calls later. The loop
 * is passed by reference throughout and has to outlive what is built on it.
 */
#include "app/AppPorts.h"

#include "app/CapturePorts.h"
#include "audio/NativeRecordingArchive.h"
#include "platform/app/ClockGapWakeSource.h"
#include "platform/app/HeadlessApplication.h"
#include "platform/audio/HeadlessAudioInput.h"
#include "platform/browser/BrowserWebAuthenticator.h"
#include "platform/capture/HeadlessScreenCapture.h"
#include "platform/displays/HeadlessShareableContent.h"
#include "platform/hotkeys/HeadlessHotKeyRegistrar.h"
#include "platform/linux/accessibility/DesktopAccessibility.h"
#include "platform/linux/app/X11FrontmostApplication.h"
#include "platform/linux/audio/AlsaMicrophoneHolders.h"
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"
#include "platform/linux/browser/XdgBrowserOpener.h"
#include "platform/linux/desktop/DesktopApplication.h"
#include "platform/linux/desktop/DesktopWindow.h"
#include "platform/linux/desktop/FreedesktopNotifications.h"
#include "platform/linux/desktop/GtkDisplay.h"
#include "platform/linux/desktop/Login1.h"
#include "platform/linux/desktop/WebKitWorkspaceView.h"
#include "platform/linux/desktop/X11Desktop.h"
#include "platform/linux/desktop/X11HotKeyRegistrar.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/displays/DesktopShareableContent.h"
#include "platform/linux/keys/X11KeySynthesizer.h"
#include "platform/linux/pasteboard/X11Pasteboard.h"
#include "platform/linux/screenshot/X11ScreenPermissions.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/secrets/LinuxSecretStore.h"
#include "platform/linux/sound/SoundServerAudioInput.h"
#include "platform/linux/sound/SoundServerCapture.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "platform/linux/sound/SoundServerPermissions.h"
#include "platform/linux/windowpictures/X11WindowPictures.h"
#include "platform/linux/windows/X11OnScreenWindows.h"
#include "platform/notifications/HeadlessUserNotificationCenter.h"
#include "platform/permissions/HeadlessPermissions.h"
#include "platform/screenshot/HeadlessScreenshotter.h"
#include "platform/web/HeadlessWebView.h"
#include "platform/window/HeadlessWindow.h"
#include "platform/windowpictures/HeadlessWindowPictures.h"
#include "platform/windows/HeadlessOnScreenWindows.h"
#include "service/SessionController.h"

namespace korvu {
namespace machine {
namespace {

// Makers call other makers (the permissions ask for the sound server).
std::recursive_mutex& made() {
    // One mutex serves every kind of shared object, so two threads whose makers need each other's
    // objects cannot take two locks in opposite order. It is recursive because a nested maker
    // locks it again on the same thread; with a plain mutex, permissions() calling soundServer()
    // would lock itself out.
    static std::recursive_mutex mutex;
    return mutex;
}

// The one `T` of the process while anybody holds it, else a new one from `make`.
template <typename T, typename Make> std::shared_ptr<T> once(std::weak_ptr<T>& held, Make make) {
    // Held while make() runs, so two threads asking at once get the same object instead of making
    // two.
    std::lock_guard lock(made());
    if (std::shared_ptr<T> current = held.lock())
        return current;
    // If make() throws, `held` is left as it was. If it returns null, `held` stays empty and the
    // next call tries again, so a failure is not remembered.
    std::shared_ptr<T> fresh = make();
    // Only a weak reference is kept: the caller owns the result, and once the last owner lets go
    // the next call makes a new one.
    held = fresh;
    return fresh;
}

} // namespace

// Can be null, and callers test for that. A connection that could not be opened is tried again at
// the next call.
std::shared_ptr<platform::XcbConnection> xDisplay() {
    static std::weak_ptr<platform::XcbConnection> held;
    return once(held, [] { return platform::XcbConnection::open(); });
}

// Unlike xDisplay(), this gives an object even without a sound server; callers ask connected()
// before they build on it. The directory of the machine's own audio devices is handed in beneath
// it.
std::shared_ptr<platform::sound::SoundServerDeviceDirectory> soundServer() {
    static std::weak_ptr<platform::sound::SoundServerDeviceDirectory> held;
    return once(held, [] {
        return std::make_shared<platform::sound::SoundServerDeviceDirectory>(
            std::make_shared<platform::LinuxAudioDeviceDirectory>());
    });
}

std::shared_ptr<platform::Permissions> permissions(bool desktop) {
    // One slot for each value of `desktop`, so the variant with the X display's screen permissions
    // and the one without can be alive together and are never mistaken for each other.
    static std::weak_ptr<platform::Permissions> held[2];
    return once(held[desktop ? 1 : 0], [desktop]() -> std::shared_ptr<platform::Permissions> {
        // Built in layers, each wrapping the one before: headless at the bottom, the sound
        // server's if connected, the X display's outermost if `desktop`. The order of the steps is
        // the order of the wrapping.
        std::shared_ptr<platform::Permissions> permissions =
            std::make_shared<platform::HeadlessPermissions>();
        if (auto server = soundServer(); server->connected())
            permissions =
                std::make_shared<platform::sound::SoundServerPermissions>(server, permissions);
        if (desktop)
            permissions = std::make_shared<platform::X11ScreenPermissions>(std::move(permissions),
                                                                           xDisplay());
        return permissions;
    });
}

// Three cases, tried in order: with an X display the content is built on it; without one but with
// a sound server the same class gets an empty connection; with neither it is headless.
std::shared_ptr<platform::ShareableContent> shareableContent() {
    static std::weak_ptr<platform::ShareableContent> held;
    return once(held, []() -> std::shared_ptr<platform::ShareableContent> {
        if (auto x = xDisplay())
            return std::make_shared<platform::DesktopShareableContent>(std::move(x));
        if (soundServer()->connected())
            return std::make_shared<platform::DesktopShareableContent>(
                std::shared_ptr<platform::XcbConnection>());
        return std::make_shared<platform::HeadlessShareableContent>();
    });
}

std::shared_ptr<platform::ScreenCapture> screenCapture() {
    static std::weak_ptr<platform::ScreenCapture> held;
    return once(held, []() -> std::shared_ptr<platform::ScreenCapture> {
        // The server is asked only while the object is being made. A capture that is already
        // shared keeps its kind for as long as somebody holds it, even if the connection changes
        // later.
        if (soundServer()->connected())
            return std::make_shared<platform::sound::SoundServerCapture>();
        return std::make_shared<platform::HeadlessScreenCapture>();
    });
}

std::shared_ptr<const platform::MicrophoneHolders> microphoneHolders() {
    static std::weak_ptr<const platform::MicrophoneHolders> held;
    // No connected() test here, unlike microphone(): the sound server's view is built in either
    // case, with the ALSA one given to it as its second source.
    return once(held, []() -> std::shared_ptr<const platform::MicrophoneHolders> {
        return std::make_shared<platform::sound::SoundServerMicrophoneHolders>(
            soundServer(), std::make_shared<platform::AlsaMicrophoneHolders>());
    });
}

std::shared_ptr<platform::AudioInput> microphone() {
    static std::weak_ptr<platform::AudioInput> held;
    return once(held, []() -> std::shared_ptr<platform::AudioInput> {
        // The input gets the shared directory itself, so it uses the same server object that was
        // just found connected.
        if (auto server = soundServer(); server->connected())
            return std::make_shared<platform::sound::SoundServerAudioInput>(server);
        return std::make_shared<platform::HeadlessAudioInput>();
    });
}

std::shared_ptr<platform::AccessibilityElements> accessibility() {
    static std::weak_ptr<platform::AccessibilityElements> held;
    return once(held, [] { return platform::desktopAccessibilityElements(); });
}

} // namespace machine

std::shared_ptr<platform::Application> productionApplication(MainLoop& loop) {
    std::string reason;
    // On failure `reason` carries the cause into the notice below, the one trace of why no window
    // appears.
    if (platform::openDesktopDisplay(&reason))
        return std::make_shared<platform::DesktopApplication>(loop);
    Logger("app").notice("no desktop: " + reason + "; running without a window");
    return std::make_shared<platform::HeadlessApplication>(loop);
}

std::function<std::optional<AppDelegate::CurrentEvent>()>
productionCurrentEvent(std::weak_ptr<AppDelegate> delegate) {
    // The closure holds the delegate weakly, so storing it in the delegate or its ports does not
    // keep the delegate alive.
    return [delegate]() -> std::optional<AppDelegate::CurrentEvent> {
        auto self = delegate.lock();
        if (!self)
            return std::nullopt;
        // Gives null for a headless window and also when no window is set yet, so both end in "no
        // event", like a press that is not being held.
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
    // An empty result means that the desktop's notifications cannot be used; the fallback runs on
    // the same executor.
    if (auto center = platform::FreedesktopNotifications::make(executor))
        return center;
    return std::make_shared<platform::HeadlessUserNotificationCenter>(executor);
}

// A null `app` counts as not on a desktop, since the cast of a null pointer is null.
bool onDesktop(const std::shared_ptr<platform::Application>& app) {
    return std::dynamic_pointer_cast<platform::DesktopApplication>(app) != nullptr;
}

std::shared_ptr<platform::OnScreenWindows>
productionOnScreenWindows(const std::shared_ptr<platform::Application>& app) {
    // Both conditions have to hold: a headless application gets the headless list even if an X
    // display could be opened, and a desktop one falls back to it when the connection fails.
    if (onDesktop(app))
        if (auto x = machine::xDisplay())
            return std::make_shared<platform::X11OnScreenWindows>(std::move(x));
    return std::make_shared<platform::HeadlessOnScreenWindows>();
}

std::shared_ptr<platform::Screenshotter>
productionScreenshotter(const std::shared_ptr<platform::Application>& app) {
    if (onDesktop(app))
        if (auto x = machine::xDisplay())
            return std::make_shared<platform::X11Screenshotter>(std::move(x));
    return std::make_shared<platform::HeadlessScreenshotter>();
}

std::shared_ptr<platform::WindowPictures>
productionWindowPictures(const std::shared_ptr<platform::Application>& app) {
    if (onDesktop(app))
        if (auto pictures = platform::X11WindowPictures::over(machine::xDisplay()))
            return pictures;
    return std::make_shared<platform::HeadlessWindowPictures>();
}

// The three ports are filled independently. If, say, the pasteboards cannot be opened, the keys
// and the frontmost application may still be set, and the pasteboards stay as the caller gave
// them.
void productionDictationDelivery(const std::shared_ptr<platform::Application>& app,
                                 dictation::DictationPorts& ports) {
    if (!onDesktop(app))
        return;
    // The clipboard owns its selection and waits for its requestors on connections of its own.
    if (auto pasteboards = platform::X11Pasteboards::open())
        ports.pasteboards = pasteboards;
    if (auto keys = platform::X11KeySynthesizer::over(machine::xDisplay()))
        ports.keys = keys;
    if (auto frontmost = platform::X11FrontmostApplication::over(machine::xDisplay()))
        ports.frontmost = frontmost;
}

// `app` should be the application the program really runs, as its type decides between desktop and
// headless parts.
AppDelegate::Ports productionPorts(MainLoop& loop, std::shared_ptr<platform::Application> app,
                                   std::vector<std::string> arguments) {
    AppDelegate::Ports ports;
    ports.executor = &loop;
    ports.arguments = std::move(arguments);
    // Copied rather than moved, because `app` is still needed below for the casts and the
    // closures.
    ports.application = app;
    if (auto desktop = std::dynamic_pointer_cast<platform::DesktopApplication>(app)) {
        GtkApplication* gtk = desktop->gtkApplication();
        // The GTK application is captured as a bare pointer, which keeps nothing alive; the
        // reference in ports.application has to last until the window is made.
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
    // `hotKeys` stays null without a desktop and also when the registrar cannot be opened; the
    // choice below turns both into the headless one.
    if (std::dynamic_pointer_cast<platform::DesktopApplication>(app))
        hotKeys = platform::X11HotKeyRegistrar::open();
    ports.hotKeyRegistrar =
        hotKeys ? hotKeys : std::make_shared<platform::HeadlessHotKeyRegistrar>();
    // The archive is opened when the delegate calls this, not here, so a failure to open it shows
    // up during the launch, which can go on without an archive.
    ports.openArchive = [] { return std::make_shared<audio::NativeRecordingArchive>(); };
    ports.makeSession = [&loop, weakApp = std::weak_ptr<platform::Application>(app)](
                            std::shared_ptr<platform::Window> window) {
        service::SessionController::Dependencies deps;
        deps.secrets = std::make_shared<platform::LinuxSecretStore>();
        // One opener serves both the session and its sign-in, so both go through the same browser.
        auto browser = std::make_shared<platform::XdgBrowserOpener>("xdg-open", &loop);
        deps.browser = browser;
        deps.authenticator = std::make_shared<platform::BrowserWebAuthenticator>(browser, &loop);
        std::weak_ptr<platform::Window> weakWindow = window;
        // Window and application are held weakly and tested separately: the session does not
        // prolong their lives, and if one is gone the other is still brought forward.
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
    ports.microphoneHolders = machine::microphoneHolders();
    ports.onScreenWindows = productionOnScreenWindows(app);
    ports.screenshots = productionScreenshotter(app);
    // Writes straight into the ports, so what cannot be provided keeps its initial value.
    productionDictationDelivery(app, ports.dictationPorts);
    return ports;
}

} // namespace korvu
