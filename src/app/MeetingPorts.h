#pragma once

#include "app/AppDelegate.h"
#include "meetings/CalendarNudge.h"
#include "platform/audio/MicrophoneHolders.h"
#include "platform/notifications/UserNotifications.h"
#include "platform/permissions/Permissions.h"
#include "platform/windows/OnScreenWindows.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace korvu {

// What meeting detection and the calendar reminders read and show. Tests give fakes; what is
// left empty is this machine's (meetingSignals()).
struct AppDelegate::MeetingPorts {
    // None: the delegate's ports'.
    std::shared_ptr<const platform::MicrophoneHolders> microphoneHolders;
    // The screen-capture pre-flight; none: the capture flow's, else the page bridge's.
    std::shared_ptr<const platform::Permissions> permissions;
    // None: no window list on this machine yet.
    std::shared_ptr<platform::OnScreenWindows> windows;
    // None: the delegate's ports', else the headless center.
    std::shared_ptr<platform::UserNotificationCenter> notifications;
    // Where the holder list is read; null: the blocking workers.
    Executor* holdersExecutor = nullptr;
    // This process, whose own microphone use is no meeting; 0: getpid().
    std::int32_t ownPid = 0;
    // The days reminders are counted in; none: the system's time zone.
    std::optional<meetings::DayCalendar> calendar;
};

} // namespace korvu
