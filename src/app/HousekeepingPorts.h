#pragma once

#include "app/AppDelegate.h"
#include "app/RecoveryUploads.h"
#include "core/async/Executor.h"
#include "service/ApiTransport.h"
#include "service/AudioUploader.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace korvu {

// Where the housekeeping passes send and run their work. Every member left at its default gives
// the application's own: the shared session, the audio session, the background pool, the
// blocking workers and the platform's plain log. Tests point them at fakes and virtual time.
struct AppDelegate::HousekeepingPorts {
    // The deletions list and acknowledgements, the meeting states and the stop.
    service::ApiTransport* transport = nullptr;
    // The recoveries' audio requests.
    service::AudioUploader::Transport audioTransport;
    // Under each recovery uploader's strand.
    Executor* uploadExecutor = nullptr;
    // Where recording folders are removed, off the main executor.
    Executor* removalExecutor = nullptr;
    // The plain log lines of the recovery ("Korvu: ...").
    std::function<void(std::string_view)> plainLog;
    // The call and screen logs of a recovered recording.
    RecoveryUploads uploads;
    // Drops expired saved dictations; set when dictation's recovery exists.
    std::function<void(std::chrono::system_clock::time_point now)> expireSavedDictations;
};

} // namespace korvu
