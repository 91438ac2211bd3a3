#pragma once

#include "platform/permissions/Permissions.h"

namespace korvu::platform {

// Answers what the test sets and counts the requests.
class FakePermissions final : public Permissions {
public:
    bool screenCapture = false;
    MicrophoneAuthorization microphone = MicrophoneAuthorization::notDetermined;
    // What the microphone request answers.
    bool microphoneGranted = true;
    int microphoneRequests = 0;
    int screenCaptureRequests = 0;

    bool screenCapturePreflight() const override { return screenCapture; }
    MicrophoneAuthorization microphoneAuthorization() const override { return microphone; }
    Task<bool> requestMicrophoneAccess() override {
        ++microphoneRequests;
        co_return microphoneGranted;
    }
    bool requestScreenCaptureAccess() override {
        ++screenCaptureRequests;
        return screenCapture;
    }
};

} // namespace korvu::platform
