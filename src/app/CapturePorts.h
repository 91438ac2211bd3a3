#pragma once

#include "app/AppDelegate.h"
#include "audio/RecordingAudio.h"
#include "core/async/SerialQueue.h"
#include "core/defaults/UserDefaults.h"
#include "platform/audio/AudioDeviceDirectory.h"
#include "platform/audio/MicrophoneHolders.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/displays/ShareableContent.h"
#include "platform/media/HostClock.h"
#include "platform/permissions/Permissions.h"
#include "service/ApiTransport.h"
#include "service/AudioUploader.h"

#include <memory>
#include <optional>

namespace korvu {

// What the capture flow is built on. Tests give fakes; what is left empty is this machine's.
struct AppDelegate::CapturePorts {
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::ShareableContent> shareableContent;
    std::shared_ptr<platform::ScreenCapture> screenCapture;
    // The input devices: the chosen microphone's lookup and the output route watch.
    std::shared_ptr<const platform::AudioDeviceDirectory> devices;
    // The processes that record from a microphone, for meeting detection.
    std::shared_ptr<const platform::MicrophoneHolders> microphoneHolders;
    // The clock of the capture buffers' presentation times.
    std::shared_ptr<const platform::media::HostClock> hostClock;
    // Where "KorvuMicrophoneDrill" and the sink's switches are read; none: the standard suite.
    std::optional<UserDefaults> defaults;
    // Service requests; null: the shared session.
    service::ApiTransport* service = nullptr;
    // The audio upload's requests; empty: the audio session.
    service::AudioUploader::Transport uploadTransport;
    // Where uploaders run; null: the background pool.
    Executor* uploadExecutor = nullptr;
    // Where the capture buffers reach the recording's sink; none: a queue of its own.
    std::shared_ptr<SerialQueue> audioQueue;
    // Opens the raw capture files; empty: Core Audio Format files.
    audio::RecordingAudio::OpenArchive openCaptureFile;
    // The desktop's application runs on an X display: the display answers whether the screen
    // may be captured (the permissions made here are composed with it).
    bool desktop = false;

    // Every empty member filled with this machine's implementation: the sound server's capture,
    // devices and permissions where a server answers, the headless ones where none does; on a
    // desktop the screen-capture check is also passed where its X display allows screenshots.
    static CapturePorts completed(CapturePorts ports);
};

} // namespace korvu
