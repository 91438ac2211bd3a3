#pragma once

#include "app/testing/CaptureHarness.h"
#include "app/testing/LogCapture.h"
#include "platform/linux/testing/Pactl.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace korvu::testing {

// Whether a private sound server (scripts/with-sound-server) runs for this process.
bool soundServerRuns();
#define KORVU_NEEDS_SOUND_SERVER()                                                                 \
    if (!::korvu::testing::soundServerRuns())                                                      \
    GTEST_SKIP() << "no private sound server (run under scripts/with-sound-server)"
using platform::testing::loadModule;
using platform::testing::pactl;

// Plays a sine tone into a sink through the server's own player (pacat), as another process
// would, from its construction until its end.
class TonePlayer {
public:
    TonePlayer(std::string sink, double hertz, float amplitude);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    std::FILE* pipe_ = nullptr;
    std::atomic<bool> quit_{false};
    std::thread writer_;
};

// The harness's capture ports replaced by this machine's own (sound server, devices, host
// clock, displays), the service and files staying the harness's.
void useRealCapturePorts(CaptureHarness& h);
// Waits until the server's monitors deliver (an idle null sink's may not for a while).
bool waitForMonitors(std::chrono::seconds timeout = std::chrono::seconds(8));

// One track of a tracks file (blocks of microphone then call, 16-bit), as floats.
std::vector<float> trackOf(const std::vector<std::uint8_t>& tracks, int track);
// The frequency of the dominant tone by its zero crossings: the median of the 100 ms blocks
// of [begin, end) that are not silent.
double zeroCrossingHertz(const std::vector<float>& samples, std::size_t begin, std::size_t end,
                         double rate = 16000);
// Mean power of a tone of `hertz` over [begin, end): single-bin DFTs of 100 ms blocks.
double tonePower(const std::vector<float>& samples, double hertz, std::size_t begin,
                 std::size_t end, double rate = 16000);
// The first channel of a raw capture file and its rate; empty when it cannot be read.
std::vector<float> rawCapture(const std::filesystem::path& file, double& rate);
// The first sample louder than `threshold`; the size when none is.
std::size_t firstSound(const std::vector<float>& samples, float threshold = 0.05f);

} // namespace korvu::testing
