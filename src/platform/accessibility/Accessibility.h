#pragma once

namespace korvu::platform {

// Whether this process may read and drive other applications through the accessibility
// service. The test asks nothing of the user.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual bool isProcessTrusted() const = 0;
};

} // namespace korvu::platform
