#pragma once

#include "app/AppDelegate.h"
#include "app/LocalSettings.h"
#include "platform/screenpicker/ContentPicker.h"
#include "platform/screenshot/Screenshotter.h"
#include "screen/ScreenContext.h"
#include "screen/ScreenUploader.h"

#include <memory>

namespace korvu {

// What screen following is built on. Tests give fakes; what is left empty is this machine's.
struct AppDelegate::ScreenPorts {
    // The screenshots of the followed content; none: this machine's (none on a headless one).
    std::shared_ptr<platform::Screenshotter> screenshots;
    // The system's content picker; none: the desktop's picker window beside the desktop's
    // application, else one without a choice, which cancels every pick.
    std::shared_ptr<platform::ContentPicker> picker;
    // The screen uploads' requests; empty: the shared session.
    screen::ScreenUploader::Transport transport;
    // Where the screen uploaders run; null: the background pool.
    Executor* uploadExecutor = nullptr;
};

// The screen context's settings of a settings document: no diagrams and no consent where it
// says nothing.
screen::ScreenContext::Settings screenSettings(const LocalSettings& settings);

} // namespace korvu
