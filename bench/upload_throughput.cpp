// Sends one hour of tracks audio (36000 blocks, 230.4 MB) from a recording folder on disk to
// the loopback fake service with AudioUploader::finish(expectedBlocks:), on the production
// path (the audio session's HTTP client, the background pool). Prints
// {"megabytesPerSecond":…,"requestsPerSecond":…,"cpuSeconds":…}: megabytes (10^6) of the track
// file per second of wall time, requests the service saw per second, and the CPU time of the
// whole process (uploader, HTTP client and the fake service's threads) during the upload.
// An argument sets the length in blocks.

#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "service/AudioUploader.h"
#include "service/testing/FakeService.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace korvu;
using namespace std::chrono_literals;

const std::string meetingId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::uint8_t> block(std::int64_t n) {
    std::vector<std::uint8_t> out(6400);
    std::uint64_t x = static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("cannot write the recording");
        done += static_cast<std::size_t>(n);
    }
}

int run(std::int64_t blocks) {
    TemporaryFolder folder{"korvu-upload-bench-"};
    const auto tracksPath = folder.path() / "tracks.pcm";
    {
        const int tracks = ::open(tracksPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int levels =
            ::open((folder.path() / "levels.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tracks < 0 || levels < 0)
            throw std::runtime_error("cannot create the recording");
        std::vector<std::uint8_t> levelBytes;
        for (std::int64_t n = 0; n < blocks; ++n) {
            writeAll(tracks, block(n));
            levelBytes.push_back(static_cast<std::uint8_t>(n % 200));
            levelBytes.push_back(static_cast<std::uint8_t>(n % 100));
        }
        writeAll(levels, levelBytes);
        ::close(tracks);
        ::close(levels);
    }

    service::FakeService fake;
    fake.addMeeting(meetingId, "tracks");
    std::atomic<std::int64_t> requests{0};
    fake.setFaults([&requests](const service::FakeService::Request&) {
        ++requests;
        return service::FakeService::Fault{};
    });
    // The fake keeps every request; drop them as the run goes so memory stays flat.
    std::atomic<bool> running{true};
    std::thread sweeper([&] {
        while (running) {
            std::this_thread::sleep_for(50ms);
            fake.clearRequests();
        }
    });
    // The API origin is resolved at first use: point it at the fake before that.
    ::setenv("KorvuAPIURL", fake.origin().c_str(), 1);

    auto uploader = service::AudioUploader::make(meetingId, tracksPath, audio::AudioLayout::tracks,
                                                 audio::AudioLayout::tracks, [] {});
    ManualLoop waiter;
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto finished = spawn(waiter, uploader->finish(service::AudioUploader::ExpectedBlocks{blocks}));
    waiter.runUntil([&] { return finished.isDone(); }, 120s);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    running = false;
    sweeper.join();

    if (!finished.isDone()) {
        std::fprintf(stderr, "the upload did not finish\n");
        return 1;
    }
    try {
        finished.result();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the upload failed: %s\n", e.what());
        return 1;
    }
    const auto meeting = fake.meeting(meetingId);
    const auto audio = meeting->audio();
    bool same = static_cast<std::int64_t>(audio.size()) == blocks * 6400;
    for (std::int64_t n = 0; same && n < blocks; ++n) {
        const auto expected = block(n);
        same = std::equal(expected.begin(), expected.end(), audio.begin() + n * 6400);
    }
    if (!same || !fake.violations().empty()) {
        std::fprintf(stderr, "the service holds other audio than the recording\n");
        return 1;
    }
    std::printf("{\"megabytesPerSecond\":%.1f,\"requestsPerSecond\":%.0f,\"cpuSeconds\":%.2f}\n",
                static_cast<double>(blocks) * 6400 / 1e6 / wall,
                static_cast<double>(requests.load()) / wall, cpu);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    const std::int64_t blocks = argc > 1 ? std::atoll(argv[1]) : 36000;
    if (blocks < 1) {
        std::fprintf(stderr, "usage: upload_throughput [blocks]\n");
        return 2;
    }
    try {
        return run(blocks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "upload_throughput: %s\n", e.what());
        return 1;
    }
}
