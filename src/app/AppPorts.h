#pragma once

#include "app/AppDelegate.h"
#include "core/async/MainLoop.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/screenshot/Screenshotter.h"
#include "platform/windowpictures/WindowPictures.h"
#include "platform/windows/OnScreenWindows.h"

#include <memory>
#include <string>
#include <vector>

namespace korvu {

// The application of this machine: on a reachable X11 display (or XWayland) the desktop's GTK
// application, else the headless one; both on `loop`.
std::shared_ptr<platform::Application> productionApplication(MainLoop& loop);

// The pointer event the page's "drag-window" acts on: the desktop window's primary press while
// it is held; none elsewhere.
std::function<std::optional<AppDelegate::CurrentEvent>()>
productionCurrentEvent(std::weak_ptr<AppDelegate> delegate);

// Whether `app` is the desktop's GTK application on an X display.
bool onDesktop(const std::shared_ptr<platform::Application>& app);

// The user notifications of this machine: the desktop's notification service on the session
// bus, else the headless center that shows nothing.
std::shared_ptr<platform::UserNotificationCenter> productionNotifications(Executor& executor);

// The implementations of this machine for the delegate: with the desktop's application the GTK
// window and the WebKit web view, else headless ones, the kernel clocks' wake source, the headless
// hot keys, the X display's desktop for the bar's panels, the archive in the application folder and
// the session with the desktop's secret store and browser. The other applications' windows and
// screenshots of the screen: from the X display beside the desktop's application, else the headless
// ones (no window, no picture).
std::shared_ptr<platform::OnScreenWindows>
productionOnScreenWindows(const std::shared_ptr<platform::Application>& app);
std::shared_ptr<platform::Screenshotter>
productionScreenshotter(const std::shared_ptr<platform::Application>& app);
// Pictures of other applications' windows for the call readers, likewise.
std::shared_ptr<platform::WindowPictures>
productionWindowPictures(const std::shared_ptr<platform::Application>& app);

// Dictation's delivery beside the desktop's application: the X display's CLIPBOARD, its paste
// keys through XTest and the window manager's active application; left as given (the delegate
// completes them headless) elsewhere or where the display cannot be reached.
void productionDictationDelivery(const std::shared_ptr<platform::Application>& app,
                                 dictation::DictationPorts& ports);

AppDelegate::Ports productionPorts(MainLoop& loop, std::shared_ptr<platform::Application> app,
                                   std::vector<std::string> arguments);

} // namespace korvu
