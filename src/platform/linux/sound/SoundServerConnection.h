#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace korvu::platform::sound {

// One client connection to the desktop's sound server (PulseAudio, or PipeWire's PulseAudio
// service), with a threaded main loop of its own: the server's callbacks run on that loop's
// thread, never on the application's main loop. Every wait has a deadline and also ends when
// the connection fails, so a server that dies never leaves a caller blocked.
class SoundServerConnection {
public:
    using Clock = std::chrono::steady_clock;
    // The domain of the errors thrown here and by the capture stream.
    static constexpr const char* errorDomain = "SoundServer";

    // Connects without starting a server; throws korvu::Error when none answers by `timeout`.
    static std::unique_ptr<SoundServerConnection> connect(const std::string& clientName,
                                                          std::chrono::milliseconds timeout);
    ~SoundServerConnection();
    SoundServerConnection(const SoundServerConnection&) = delete;
    SoundServerConnection& operator=(const SoundServerConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Holds the loop's lock: needed for every call on the context or its streams from another
    // thread. Not to be taken on the loop's own thread (callbacks already hold it).
    class Lock {
    public:
        explicit Lock(const SoundServerConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held: waits until `done` holds, the deadline passes or the connection
    // fails; answers `done()`. Callbacks that change what `done` reads must call signal().
    bool wait(const std::function<bool()>& done, Clock::time_point deadline) const;
    // With the lock held: waits until the operation has completed (its callback has run), then
    // releases it. False on a null operation, a time-out or a failed connection.
    bool complete(pa_operation* operation, Clock::time_point deadline) const;
    // Wakes the waits; from callbacks on the loop's thread.
    void signal() const;
    // Whether the connection is up; with the lock held or on the loop's thread.
    bool good() const;
    // The server's last error as text; with the lock held.
    std::string lastError() const;
    // Throws korvu::Error with `what` and the server's last error; with the lock held.
    [[noreturn]] void fail(const std::string& what) const;

    // Called on the loop's thread when the connection fails or ends (once); set before it can
    // happen, under the lock.
    std::function<void()> onLost;

private:
    SoundServerConnection() = default;
    static void stateChanged(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool lostReported_ = false;
};

} // namespace korvu::platform::sound
