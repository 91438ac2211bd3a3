#pragma once

namespace korvu {
class Executor;
}

namespace korvu::platform {

// Whether this process may read and drive other applications through the accessibility
// service. The test asks nothing of the user.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual bool isProcessTrusted() const = 0;
    // Asks again, letting the system ask the user to grant trust; the answer at the time.
    // Where the system has no such prompt it is the plain test.
    virtual bool askForTrust() { return isProcessTrusted(); }
    // Where the port's reads must run (its own thread, see readThrough); none: anywhere, in
    // place.
    virtual Executor* readExecutor() const { return nullptr; }
};

} // namespace korvu::platform
