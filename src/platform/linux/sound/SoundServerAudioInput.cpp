/*
 * Records a microphone through the PulseAudio client API and hands the samples to a tap in buffers
 * of a fixed frame count. Starting connects, settles the format and opens a stream; from then on
 * callbacks on the connection's loop thread read each piece, gather it and call the tap. The
 * loop's lock guards what those callbacks share with the caller, while a separate mutex covers the
 * chosen source. A lost connection and a dead stream both end in one interruption report, after
 * which the engine still counts as running, so stop has to come before the next start.
 */
#include "platform/linux/sound/SoundServerAudioInput.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "platform/linux/sound/SoundServerConnection.h"
#include "platform/linux/sound/SoundServerPermissions.h"
#include "platform/linux/sound/SoundServerRecording.h"
#include "platform/permissions/HeadlessPermissions.h"

#include <algorithm>
#include <atomic>
#include <pulse/pulseaudio.h>

namespace korvu::platform::sound {

namespace {

using Clock = SoundServerConnection::Clock;

Logger& inputLog() {
    static Logger log("sound");
    return log;
}

// The server hands audio over in pieces of about the tap's size, but never smaller than this:
// each piece wakes the loop, and on a loaded machine 10 ms pieces from PipeWire came with
// pieces of the tone missing.
constexpr std::uint64_t shortestFragmentMicroseconds = 40'000;
// A hole longer than this is not filled with silence (the stream is broken, not late).
constexpr double longestFilledHoleSeconds = 1.0;

class ServerEngine final : public AudioInput::Engine {
public:
    ServerEngine(std::shared_ptr<const SoundServerDeviceDirectory> directory,
                 std::string clientName, std::chrono::milliseconds timeout)
        : directory_(std::move(directory)), clientName_(std::move(clientName)), timeout_(timeout) {}
    // The stream's callbacks and onLost hold a bare pointer to this engine, so they are detached
    // before its members go.
    ~ServerEngine() override { stop(); }

    bool setDevice(AudioDeviceNumber device) override {
        const std::optional<SoundServerDeviceDirectory::Snapshot> listing =
            directory_ ? directory_->snapshot() : std::nullopt;
        if (!listing)
            return false;
        // An output, or a device without an identity, is refused: the identity is the source name
        // later given to the server.
        for (const SoundServerDeviceDirectory::Device& d : listing->devices)
            if (d.number == device && d.input && !d.identity.empty()) {
                std::lock_guard lock(settings_);
                // The source can't change under a running stream; the caller stops, sets the
                // device and starts again.
                if (running_)
                    return false;
                source_ = d.identity;
                // The cached format belongs to the previous source, so the next inputFormat or
                // start reads it anew.
                format_.reset();
                return true;
            }
        return false;
    }

    // Connects if needed and leaves the connection open until stop. The format found is cached,
    // and open uses that same one, so the tap's buffers match what was answered here.
    std::optional<AudioInput::Format> inputFormat() override {
        try {
            SoundServerConnection& connection = connected();
            SoundServerConnection::Lock lock(connection);
            return format(connection, Clock::now() + timeout_);
        } catch (const Error& e) {
            inputLog().error("the microphone's format cannot be read: " + e.description());
            return std::nullopt;
        }
    }

    void installTap(std::uint32_t frames, AudioInput::Tap tap) override {
        withLoop([&] {
            // At least one frame: with 0, a full buffer in gather would be 0 samples, nothing
            // would be taken from the piece and its loop would never end.
            tapFrames_ = std::max<std::uint32_t>(frames, 1);
            tap_ = std::move(tap);
            // Leftovers gathered for the former size must go: with 3000 samples pending and a new
            // full size of 2048, the unsigned subtraction in gather would wrap.
            pending_.clear();
        });
    }

    void removeTap() override {
        withLoop([&] { tap_ = nullptr; });
    }

    void setOnInterruption(AudioInput::Interruption handler) override {
        withLoop([&] { onInterruption_ = std::move(handler); });
    }

    void start() override {
        if (running_)
            return;
        SoundServerConnection& connection = connected();
        SoundServerConnection::Lock lock(connection);
        const auto deadline = Clock::now() + timeout_;
        try {
            open(connection, deadline);
        } catch (...) {
            // Frees a stream that was made but didn't get going. The connection stays for another
            // attempt, and the caller gets the original error.
            closeStream();
            throw;
        }
    }

    void stop() override {
        if (!connection_)
            return;
        {
            // The inner block releases the lock before the connection it belongs to is destroyed.
            SoundServerConnection::Lock lock(*connection_);
            connection_->onLost = nullptr;
            closeStream();
        }
        // The next start connects again: a stopped engine holds no loop thread.
        connection_.reset();
    }

private:
    // Connects on first use after construction or stop, and throws when that fails. The reference
    // holds until stop. onLost is set under the lock because the loop may already be running.
    SoundServerConnection& connected() {
        if (!connection_) {
            connection_ = SoundServerConnection::connect(clientName_, timeout_);
            SoundServerConnection::Lock lock(*connection_);
            connection_->onLost = [this] {
                interrupt(Error(SoundServerConnection::errorDomain, PA_ERR_CONNECTIONTERMINATED,
                                "the sound server went away"));
            };
        }
        return *connection_;
    }

    // Runs `change` where no tap call can run at the same time: under the loop's lock, or
    // plainly while there is no loop.
    template <typename Change> void withLoop(Change&& change) {
        if (connection_) {
            SoundServerConnection::Lock lock(*connection_);
            change();
        } else {
            change();
        }
    }

    // With the lock: the set source's format, else the default input's; throws when neither
    // is there.
    AudioInput::Format format(const SoundServerConnection& connection, Clock::time_point deadline) {
        // Stored only after a successful read, so a failed one is tried again on the next call.
        if (format_)
            return *format_;
        std::string name;
        {
            std::lock_guard lock(settings_);
            name = source_.value_or("");
        }
        if (name.empty())
            name = readDefaults(connection, deadline).source;
        const std::optional<SourceFormat> found = readSource(connection, name, deadline);
        if (!found)
            throw Error(SoundServerConnection::errorDomain, SoundServerAudioInput::noSuchSource,
                        name.empty() ? "there is no microphone"
                                     : "the microphone " + name + " is not there");
        format_ = AudioInput::Format{static_cast<double>(found->rate), found->channels};
        return *format_;
    }

    // With the lock: a stream from the set source (else the default input, followed when it
    // changes) at the format the caller was told, which the server converts to if the source
    // changed since.
    void open(const SoundServerConnection& connection, Clock::time_point deadline) {
        // Copied out so that settings_ isn't held while waiting for the server's answer.
        std::optional<std::string> chosen;
        {
            std::lock_guard lock(settings_);
            chosen = source_;
        }
        if (chosen) {
            // The set source must still be there, whatever was read before.
            if (!readSource(connection, *chosen, deadline))
                throw Error(SoundServerConnection::errorDomain, SoundServerAudioInput::noSuchSource,
                            "the microphone " + *chosen + " is not there");
        }
        const AudioInput::Format wanted = format(connection, deadline);
        streamFormat_ = wanted;
        stream_ =
            makeRecordStream(connection, "Dictation", static_cast<std::uint32_t>(wanted.sampleRate),
                             static_cast<std::uint8_t>(wanted.channels));
        // Set before connecting, so that no state change on the way to ready is missed.
        pa_stream_set_state_callback(stream_, &stateChanged, this);
        pa_stream_set_read_callback(stream_, &readable, this);
        // The tap's length in microseconds, raised to the minimum: 2048 frames at 48000 Hz give
        // 42666, used as is; 480 frames give 10000, raised to 40000, so one such piece fills four
        // tap buffers.
        const auto fragment = std::max<std::uint64_t>(
            shortestFragmentMicroseconds,
            static_cast<std::uint64_t>(static_cast<double>(tapFrames_) * 1e6 / wanted.sampleRate));
        connectRecordStream(connection, stream_, chosen ? chosen->c_str() : nullptr, fragment);
        startTogether(connection, {stream_}, deadline);
        pending_.clear();
        // Room for one full buffer, the most gather lets collect: 2048 frames of 2 channels are
        // 4096 floats.
        pending_.reserve(static_cast<std::size_t>(tapFrames_) * wanted.channels);
        interrupted_ = false;
        // Set last: a stream that fails while starting is reported by the exception from start
        // alone, since stateChanged and interrupt do nothing until this is true.
        running_ = true;
        inputLog().notice(std::string("dictation from ") + pa_stream_get_device_name(stream_) +
                          " at " + std::to_string(static_cast<int>(wanted.sampleRate)) + " Hz, " +
                          std::to_string(wanted.channels) + " channel(s)");
    }

    // With the lock.
    void closeStream() {
        running_ = false;
        if (!stream_)
            return;
        // Detached before disconnecting, since that changes the stream's state and would call
        // stateChanged for an end that was asked for.
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        pending_.clear();
        if (holes_ > 0)
            inputLog().notice(std::to_string(holes_) + " hole(s) in the dictation's microphone");
        holes_ = 0;
    }

    // On the loop's thread: gathers samples into tap-sized buffers.
    void gather(const float* samples, std::size_t count) {
        // Counted in samples, not frames. With 4096 full and 1000 pending, a piece of 6000 gives
        // 3096 to complete a buffer for the tap, and the other 2904 wait for the next piece. Null
        // samples stand for silence of the same length.
        const std::size_t full = static_cast<std::size_t>(tapFrames_) * streamFormat_.channels;
        // Checked again for each buffer, as the tap may have been removed or the stream
        // interrupted; what is left of the piece is then discarded.
        while (count > 0 && tap_ && !interrupted_) {
            const std::size_t taken = std::min(count, full - pending_.size());
            if (samples)
                pending_.insert(pending_.end(), samples, samples + taken);
            else
                pending_.insert(pending_.end(), taken, 0.0f);
            count -= taken;
            if (samples)
                samples += taken;
            if (pending_.size() == full) {
                // The buffer points into pending_, which is cleared right after, so a tap that
                // keeps the samples must copy them.
                tap_(AudioInput::Buffer{streamFormat_, pending_.data(),
                                        static_cast<std::int64_t>(tapFrames_)});
                pending_.clear();
            }
        }
    }

    static void readable(pa_stream* stream, std::size_t, void* opaque) {
        auto& self = *static_cast<ServerEngine*>(opaque);
        const std::size_t frameBytes = self.streamFormat_.channels * sizeof(float);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes mean there is nothing to read and nothing to drop. Null data with a byte
            // count is a hole in the recording.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0)
                return;
            const std::size_t frames = bytes / frameBytes;
            if (!data) {
                // That time passed without audio: silence keeps the dictation's length.
                ++self.holes_;
                // At 48000 Hz a hole of up to 48000 frames becomes silence; a longer one is
                // counted but adds nothing to the recording.
                if (static_cast<double>(frames) <=
                    longestFilledHoleSeconds * self.streamFormat_.sampleRate)
                    self.gather(nullptr, frames * self.streamFormat_.channels);
            } else {
                self.gather(static_cast<const float*>(data), frames * self.streamFormat_.channels);
            }
            // Holes are dropped too: until then, peek would return the same piece again.
            pa_stream_drop(stream);
        }
    }

    static void stateChanged(pa_stream* stream, void* opaque) {
        auto& self = *static_cast<ServerEngine*>(opaque);
        // Signalled on every change, also before running_ is set, so that a wait for the stream's
        // state can look again.
        self.connection_->signal();
        if (self.running_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self.interrupt(
                Error(SoundServerConnection::errorDomain, SoundServerAudioInput::notRunning,
                      "the microphone's stream ended: " + self.connection_->lastError()));
    }

    // On the loop's thread: the delivery ends, reported once.
    void interrupt(const Error& error) {
        if (!running_ || interrupted_)
            return;
        // Set before the handler is called, so a stream end and a connection loss arriving
        // together give one report. It also stops gather from feeding the tap, until the next
        // successful open clears it.
        interrupted_ = true;
        inputLog().error("dictation's microphone stopped: " + error.description());
        if (onInterruption_)
            onInterruption_(std::make_exception_ptr(error));
    }

    const std::shared_ptr<const SoundServerDeviceDirectory> directory_;
    const std::string clientName_;
    const std::chrono::milliseconds timeout_;
    std::unique_ptr<SoundServerConnection> connection_;
    // Taken inside the loop's lock by format and open, so code holding this mutex must not go on
    // to take the loop's lock, or the two could deadlock.
    std::mutex settings_; // source_ and running_ against setDevice
    std::optional<std::string> source_;
    std::optional<AudioInput::Format> format_;
    // The rest is used under the loop's lock (or before there is a loop).
    AudioInput::Format streamFormat_;
    AudioInput::Tap tap_;
    AudioInput::Interruption onInterruption_;
    std::uint32_t tapFrames_ = 2048;
    std::vector<float> pending_;
    pa_stream* stream_ = nullptr;
    std::int64_t holes_ = 0;
    std::atomic<bool> running_{false};
    bool interrupted_ = false;
};

} // namespace

SoundServerAudioInput::SoundServerAudioInput(std::shared_ptr<SoundServerDeviceDirectory> directory,
                                             std::string clientName,
                                             std::chrono::milliseconds timeout)
    : directory_(std::move(directory)), clientName_(std::move(clientName)), timeout_(timeout) {}

Task<bool> SoundServerAudioInput::requestAccess() {
    // The same answer as the recording's microphone permission.
    SoundServerPermissions permissions(directory_, std::make_shared<HeadlessPermissions>());
    // The permissions object stays in this coroutine's frame until the answer arrives, so the
    // request can go on using it while suspended.
    Task<bool> asking = permissions.requestMicrophoneAccess();
    co_return co_await asking;
}

// Engines share the device directory, but each has its own connection, source and tap.
std::unique_ptr<AudioInput::Engine> SoundServerAudioInput::makeEngine() {
    return std::make_unique<ServerEngine>(directory_, clientName_, timeout_);
}

} // namespace korvu::platform::sound
