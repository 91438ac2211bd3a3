// The capture stream against the private server of scripts/with-sound-server: players of
// their own keep both sinks running, so both sources deliver.
#include "core/async/ManualLoop.h"
#include "core/async/SerialQueue.h"
#include "core/async/TaskHandle.h"
#include "platform/linux/sound/SoundServerCapture.h"
#include "platform/media/HostClock.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace korvu::platform::sound {
namespace {

using media::OutputType;

// Plays silence into `sink` until destroyed: a sink that plays keeps its monitor running.
class SilencePlayer {
public:
    explicit SilencePlayer(const std::string& sink) {
        std::string command = "exec pacat --playback --raw --format=float32le --rate=48000 "
                              "--channels=1 --device=" +
                              sink + " </dev/zero";
        std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(),
                                   nullptr};
        if (posix_spawnp(&pid_, "sh", nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
    }
    ~SilencePlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = 0;
};

void await(Task<void> task) {
    ManualLoop loop;
    auto handle = spawn(loop, std::move(task));
    ASSERT_TRUE(loop.runUntil([&] { return handle.isDone(); }, std::chrono::seconds(10)));
    handle.result();
}

struct Piece {
    double start;
    double end;
};

TEST(SoundServerCapture, HandsOverContiguousAudioAndNothingAfterTheStop) {
    if (!std::getenv("KORVU_SOUND_SERVER"))
        GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)";
    SilencePlayer call("call_sink"), microphone("mic_sink");
    ASSERT_TRUE(call.running() && microphone.running());

    auto queue = std::make_shared<SerialQueue>("capture-test");
    std::mutex mutex;
    std::map<OutputType, std::vector<Piece>> pieces;
    int afterStop = 0;
    bool stopped = false;
    auto output = [&](media::CaptureStreamId, const media::SampleBuffer& buffer, OutputType type) {
        const auto format = buffer.pcmFormat();
        ASSERT_TRUE(format);
        const double start = buffer.presentationSeconds();
        std::lock_guard lock(mutex);
        if (stopped)
            ++afterStop;
        pieces[type].push_back(
            {start, start + static_cast<double>(buffer.sampleCount()) / format->sampleRate});
    };
    SoundServerCapture capture;
    auto stream = capture.makeStream(nullptr, CaptureConfiguration{}, {});
    stream->addOutput(OutputType::audio, output, queue);
    stream->addOutput(OutputType::microphone, output, queue);
    await(stream->startCapture());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double stopAsked = media::SystemHostClock().nowSeconds();
    await(stream->stopCapture());
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue->sync([] {});

    std::lock_guard lock(mutex);
    EXPECT_EQ(afterStop, 0);
    for (OutputType type : {OutputType::audio, OutputType::microphone}) {
        SCOPED_TRACE(type == OutputType::audio ? "call" : "microphone");
        const std::vector<Piece>& got = pieces[type];
        ASSERT_GE(got.size(), 5u);
        // Each hand-over starts where the one before it ended (give or take the slow
        // following of the server's timing): the stamps count the frames, whatever the size of
        // what went over.
        for (std::size_t i = 1; i < got.size(); ++i)
            EXPECT_NEAR(got[i].start, got[i - 1].end, 0.025) << "hand-over " << i;
        // On the host clock: the last audio was recorded shortly before the stop (the
        // server's latency, which PulseAudio's virtual source makes over half a second, and
        // the piece it still held).
        EXPECT_NEAR(got.back().end, stopAsked, 1.0);
    }
}

} // namespace
} // namespace korvu::platform::sound
