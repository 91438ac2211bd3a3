/*
 * Connects to the sound server as a client and turns libpulse's asynchronous answers into waits
 * with a deadline. connect() builds the loop and the context, starts the loop's thread and waits
 * until the context is ready or has failed. After that, callbacks on the loop's thread change
 * state and call signal(), which wakes wait() to test its condition again; complete() applies this
 * to a single operation. The loop's lock guards the context, so callers hold it around the waits
 * and state queries.
 */
#include "platform/linux/sound/SoundServerConnection.h"

#include "core/Error.h"

#include <cstdlib>
#include <fstream>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvu::platform::sound {

namespace {

// A variable set to an empty text counts as unset.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The servers to ask; empty: libpulse's own default. Without PULSE_SERVER and a runtime folder,
// libpulse makes a new private folder under /tmp only to look for a socket in it (a new folder
// holds none) and leaves it behind; the session's and the system's sockets are asked instead.
// An older server's own link in ~/.pulse keeps the default, which finds that server.
std::string serverList() {
    if (isSet("PULSE_SERVER") || isSet("XDG_RUNTIME_DIR") || isSet("PULSE_RUNTIME_PATH"))
        return {};
    std::string machine;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        // Reading with >> stops at white space, so the line's end does not get into the path built
        // below.
        if (in >> machine)
            break;
    }
    struct stat st {};
    // HOME is tested first because a std::string cannot be made from a null pointer. lstat looks
    // at the link itself, so a link whose target is gone counts too.
    if (isSet("HOME") && !machine.empty() &&
        ::lstat((std::string(std::getenv("HOME")) + "/.pulse/" + machine + "-runtime").c_str(),
                &st) == 0)
        return {};
    // libpulse tries the listed servers in order. For user 1000 the first is
    // unix:/run/user/1000/pulse/native.
    return "unix:/run/user/" + std::to_string(::getuid()) +
           "/pulse/native unix:/var/run/pulse/native";
}

// A timer on the loop that wakes the waits at the deadline; removed with the wait.
class DeadlineTimer {
public:
    DeadlineTimer(const SoundServerConnection& connection,
                  SoundServerConnection::Clock::time_point deadline)
        : connection_(connection) {
        // The deadline is on the steady clock and the timer on libpulse's own, so only the time
        // left is carried over.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - SoundServerConnection::Clock::now());
        // A deadline already past would turn into a huge unsigned delay; 0 fires at once.
        const pa_usec_t usec = left.count() > 0 ? static_cast<pa_usec_t>(left.count()) : 0;
        event_ = pa_context_rttime_new(connection.context(), pa_rtclock_now() + usec, &fired,
                                       const_cast<SoundServerConnection*>(&connection));
    }
    ~DeadlineTimer() {
        if (event_)
            pa_threaded_mainloop_get_api(connection_.loop())->time_free(event_);
    }

private:
    // Only wakes the waiter; wait() compares the clock itself.
    static void fired(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        static_cast<SoundServerConnection*>(self)->signal();
    }
    const SoundServerConnection& connection_;
    pa_time_event* event_ = nullptr;
};

} // namespace

// Keeps the loop's pointer, not the connection, so it still unlocks properly after connect() has
// handed its result over.
SoundServerConnection::Lock::Lock(const SoundServerConnection& connection)
    : loop_(connection.loop()) {
    pa_threaded_mainloop_lock(loop_);
}

SoundServerConnection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_);
}

std::unique_ptr<SoundServerConnection>
SoundServerConnection::connect(const std::string& clientName, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Owned from the start: each throw below runs the destructor, which copes with a missing loop
    // or context.
    std::unique_ptr<SoundServerConnection> made(new SoundServerConnection);
    made->loop_ = pa_threaded_mainloop_new();
    if (!made->loop_)
        throw Error(errorDomain, PA_ERR_INTERNAL, "the sound server's loop cannot be made");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, clientName.c_str());
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "example.korvu");
    made->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(made->loop_),
                                                  clientName.c_str(), properties);
    pa_proplist_free(properties);
    if (!made->context_)
        throw Error(errorDomain, PA_ERR_INTERNAL, "the sound server's context cannot be made");
    // Set before connecting, so that no change of state is missed. The pointer stays valid when
    // the unique_ptr is moved.
    pa_context_set_state_callback(made->context_, &SoundServerConnection::stateChanged, made.get());
    const std::string servers = serverList();
    if (pa_context_connect(made->context_, servers.empty() ? nullptr : servers.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw Error(errorDomain, pa_context_errno(made->context_),
                    std::string("no sound server answers: ") +
                        pa_strerror(pa_context_errno(made->context_)));
    // The context is set up before the thread runs, so the steps above need no lock.
    if (pa_threaded_mainloop_start(made->loop_) < 0)
        throw Error(errorDomain, PA_ERR_INTERNAL, "the sound server's loop cannot start");
    Lock lock(*made);
    auto settled = [&] {
        const pa_context_state_t state = pa_context_get_state(made->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    made->wait(settled, deadline);
    if (pa_context_get_state(made->context_) != PA_CONTEXT_READY) {
        // A context still good here was merely too slow, hence the time-out; a failed one brings
        // its own code.
        const int code = PA_CONTEXT_IS_GOOD(pa_context_get_state(made->context_))
                             ? PA_ERR_TIMEOUT
                             : pa_context_errno(made->context_);
        throw Error(errorDomain, code,
                    std::string("no sound server answers: ") +
                        pa_strerror(code ? code : PA_ERR_CONNECTIONREFUSED));
    }
    return made;
}

SoundServerConnection::~SoundServerConnection() {
    if (!loop_)
        return;
    if (context_) {
        {
            Lock lock(*this);
            // Cleared first, so that the disconnect below is not reported through onLost as a
            // loss.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
    }
    // Called with the lock released: stopping waits for the loop's thread, which needs the lock to
    // finish.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

void SoundServerConnection::stateChanged(pa_context* context, void* opaque) {
    auto* self = static_cast<SoundServerConnection*>(opaque);
    const pa_context_state_t state = pa_context_get_state(context);
    // The flag keeps onLost to one call, whichever of the failed and terminated states come.
    if (!PA_CONTEXT_IS_GOOD(state) && !self->lostReported_) {
        self->lostReported_ = true;
        if (self->onLost)
            self->onLost();
    }
    self->signal();
}

bool SoundServerConnection::wait(const std::function<bool()>& done,
                                 Clock::time_point deadline) const {
    // pa_threaded_mainloop_wait has no time limit of its own; without the timer a silent server
    // would block it for good.
    DeadlineTimer timer(*this, deadline);
    // The condition is tested before the deadline, so one that already holds gives true even when
    // time is up.
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || Clock::now() >= deadline)
            return false;
        // Gives up the lock while asleep and holds it again on return, so `done` is read under the
        // lock.
        pa_threaded_mainloop_wait(loop_);
    }
    return true;
}

bool SoundServerConnection::complete(pa_operation* operation, Clock::time_point deadline) const {
    if (!operation)
        return false;
    const bool done =
        wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
             deadline);
    // After the cancel the operation's callback is not called any more, so the data it points to
    // may go away.
    if (!done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
}

void SoundServerConnection::signal() const {
    // With 0 the loop's thread does not stop to wait for the woken thread to accept.
    pa_threaded_mainloop_signal(loop_, 0);
}

// Stricter than PA_CONTEXT_IS_GOOD, which also holds while the context is still connecting.
bool SoundServerConnection::good() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string SoundServerConnection::lastError() const {
    return pa_strerror(pa_context_errno(context_));
}

void SoundServerConnection::fail(const std::string& what) const {
    int code = pa_context_errno(context_);
    // Without a recorded error, a ready context means that the wait ran out, and another state
    // that the connection ended.
    if (code == PA_OK)
        code = good() ? PA_ERR_TIMEOUT : PA_ERR_CONNECTIONTERMINATED;
    throw Error(errorDomain, code, what + ": " + pa_strerror(code));
}

} // namespace korvu::platform::sound
