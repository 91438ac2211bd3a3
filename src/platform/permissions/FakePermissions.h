#pragma once

#include "platform/permissions/Permissions.h"

namespace korvu::platform {

// Answers what the test sets.
class FakePermissions final : public Permissions {
public:
    bool screenCapture = false;
    MicrophoneAuthorization microphone = MicrophoneAuthorization::notDetermined;

    bool screenCapturePreflight() const override { return screenCapture; }
    MicrophoneAuthorization microphoneAuthorization() const override { return microphone; }
};

} // namespace korvu::platform
