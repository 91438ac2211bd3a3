#pragma once

#include "app/AppDelegate.h"
#include "core/async/MainLoop.h"

#include <memory>
#include <string>
#include <vector>

namespace korvu {

// The implementations of this machine for the delegate: the headless application on the GLib
// loop, headless window and web view, the kernel clocks' wake source, the headless hot keys,
// the archive in the application folder and the session with the desktop's secret store and
// browser.
AppDelegate::Ports productionPorts(MainLoop& loop, std::shared_ptr<platform::Application> app,
                                   std::vector<std::string> arguments);

} // namespace korvu
