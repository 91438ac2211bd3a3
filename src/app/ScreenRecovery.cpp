/*
 * Fills the screen-events slot of the recovery uploads with a function that sends a meeting's
 * folder from disk.
 */
#include "app/ScreenRecovery.h"

#include "screen/ScreenUploader.h"

namespace korvu {

void installScreenRecovery(RecoveryUploads& uploads, service::ApiTransport* transport,
                           Executor* executor) {
    // An upload set earlier wins, so a second call changes nothing.
    if (uploads.screenEvents)
        return;
    const screen::ScreenUploader::Transport sending =
        transport ? screen::ScreenUploader::transportOver(*transport)
                  : screen::ScreenUploader::localTransport();
    // The executor is captured as a bare pointer and must outlive the stored function.
    uploads.screenEvents = [sending, executor](std::string meetingId,
                                               std::filesystem::path folder) {
        return screen::ScreenUploader::sendFromDisk(std::move(meetingId), std::move(folder),
                                                    sending, executor);
    };
}

} // namespace korvu
