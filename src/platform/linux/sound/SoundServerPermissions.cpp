/*
 * Answers from whether the server is connected at the moment of the call and asks the fallback
 * only when it is not. Nothing is remembered, so answers may change as the server goes and
 * returns.
 */
#include "platform/linux/sound/SoundServerPermissions.h"

namespace korvu::platform::sound {

SoundServerPermissions::SoundServerPermissions(
    std::shared_ptr<const SoundServerDeviceDirectory> server, std::shared_ptr<Permissions> fallback)
    : server_(std::move(server)), fallback_(std::move(fallback)) {}

bool SoundServerPermissions::screenCapturePreflight() const {
    return server_->connected() || fallback_->screenCapturePreflight();
}

MicrophoneAuthorization SoundServerPermissions::microphoneAuthorization() const {
    return server_->connected() ? MicrophoneAuthorization::authorized
                                : fallback_->microphoneAuthorization();
}

Task<bool> SoundServerPermissions::requestMicrophoneAccess() {
    if (server_->connected())
        co_return true;
    // The server is not looked at again after the wait: the fallback's answer stands even if one
    // has connected meanwhile.
    Task<bool> asking = fallback_->requestMicrophoneAccess();
    co_return co_await asking;
}

bool SoundServerPermissions::requestScreenCaptureAccess() {
    return server_->connected() || fallback_->requestScreenCaptureAccess();
}

} // namespace korvu::platform::sound
