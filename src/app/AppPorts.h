#pragma once

#include "app/AppDelegate.h"
#include "app/MachinePorts.h"
#include "call/CallContext.h"
#include "core/async/MainLoop.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/screenshot/Screenshotter.h"
#include "platform/windowpictures/WindowPictures.h"
#include "platform/windows/OnScreenWindows.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvu {

namespace platform {
class DesktopWindow;
} // namespace platform

// The application of this machine: on a reachable X11 display (or XWayland) the desktop's GTK
// application, which takes the links the desktop hands over the session bus to `onURL`, else
// the headless one; both on `loop`.
std::shared_ptr<platform::Application>
productionApplication(MainLoop& loop, std::function<void(std::string url)> onURL);

// The pointer event the page's "drag-window" acts on: the primary press on `window` (the main
// window, once made) while it is held; none elsewhere.
std::function<std::optional<AppDelegate::CurrentEvent>()>
productionCurrentEvent(std::shared_ptr<const std::weak_ptr<platform::DesktopWindow>> window);

// Whether `app` is the desktop's GTK application on an X display.
bool onDesktop(const std::shared_ptr<platform::Application>& app);

// The user notifications of this machine: the desktop's notification service on the session
// bus, else the headless center that shows nothing.
std::shared_ptr<platform::UserNotificationCenter> productionNotifications(Executor& executor);

// The implementations of this machine for the delegate: with the desktop's application the GTK
// window and the WebKit web view, the X display's hot keys and its desktop for the bar's panels,
// else headless ones; logind's wake source where the system bus has it, else the kernel clocks';
// the archive in the application folder and the session with the desktop's secret store and
// browser. The other applications' windows and screenshots of the screen: from the X display
// beside the desktop's application, else the headless ones (no window, no picture).
std::shared_ptr<platform::OnScreenWindows>
productionOnScreenWindows(const std::shared_ptr<platform::Application>& app);
std::shared_ptr<platform::Screenshotter>
productionScreenshotter(const std::shared_ptr<platform::Application>& app);
// Pictures of other applications' windows for the call readers, likewise.
std::shared_ptr<platform::WindowPictures>
productionWindowPictures(const std::shared_ptr<platform::Application>& app);
// The call context's readers of a meeting's page, as the application makes them: one
// accessibility connection for all, ticking where it reads, with `pictures` taken on the main
// executor.
call::CallContext::ReaderFactory
productionCallReaders(const Clock& clock, std::shared_ptr<platform::WindowPictures> pictures);

// Dictation's delivery beside the desktop's application: the X display's CLIPBOARD, its paste
// keys through XTest and the window manager's active application; left as given (the delegate
// completes them headless) elsewhere or where the display cannot be reached.
void productionDictationDelivery(const std::shared_ptr<platform::Application>& app,
                                 dictation::DictationPorts& ports);

AppDelegate::Ports productionPorts(MainLoop& loop, std::shared_ptr<platform::Application> app,
                                   std::vector<std::string> arguments);

} // namespace korvu
