#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "core/http/HttpClient.h"
#include "service/AudioUploader.h"
#include "service/Origins.h"
#include "service/testing/FakeService.h"
#include "service/testing/UploadTestSupport.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>

// A recording of 2000 blocks uploaded to the loopback service through seeded faults of every
// kind. The uploader's clock is virtual (its back-off, hand-over waits and finish deadline are
// the real ones, in virtual time); requests, replies and the service's faults are real. Virtual
// time moves only while no request is on the wire.

namespace korvu::service {
namespace {

using namespace std::chrono_literals;
using audio::AudioLayout;
using Bytes = std::vector<std::uint8_t>;
using Kind = FakeService::Fault::Kind;

const std::string meetingId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::int64_t blocks = 2000;

using Loopback = testing::LoopbackTransport;

// The audio transport, counting the requests on the wire (touched on the loop thread only).
Task<http::Bytes> counted(AudioUploader::Request request, ApiTransport* session, int* onWire) {
    ++*onWire;
    struct Landed {
        int* count;
        ~Landed() { --*count; }
    } landed{onWire};
    http::Bytes reply = co_await AudioUploadBatch::send(std::move(request), session);
    co_return reply;
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

std::uint64_t seedFromEnvironment() {
    const char* text = std::getenv("KORVU_UPLOAD_FAULTS_SEED");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 20240611;
}

TEST(UploadFaults, upload_faults) {
    const std::uint64_t seed = seedFromEnvironment();
    SCOPED_TRACE("seed " + std::to_string(seed));

    TemporaryFolder folder{"korvu-upload-faults-"};
    std::mt19937_64 random(seed);
    Bytes tracks(static_cast<std::size_t>(blocks) * 6400);
    for (auto& b : tracks)
        b = static_cast<std::uint8_t>(random());
    Bytes levels(static_cast<std::size_t>(blocks) * 2);
    for (auto& b : levels)
        b = static_cast<std::uint8_t>(random() % 256);
    writeFile(folder.path() / "tracks.pcm", tracks);
    writeFile(folder.path() / "levels.bin", levels);

    FakeService fake;
    fake.addMeeting(meetingId, "tracks");
    FakeService::FaultMix mix;
    mix.dropBeforeStore = 0.04;
    mix.dropAfterStore = 0.04;
    mix.delay = 0.05;
    mix.delayTime = 30ms;
    mix.serverError = 0.04;
    mix.sessionRotate = 0.04;
    mix.retryAfterMs = 200;
    mix.instanceDraining = 0.04;
    auto seeded = FakeService::seededFaults(seed, mix);
    auto seen = std::make_shared<std::map<Kind, int>>();
    // Blocks of audio requests the service stored but whose reply it dropped.
    auto storedUnanswered = std::make_shared<std::int64_t>(0);
    auto seenMutex = std::make_shared<std::mutex>();
    fake.setFaults([seeded, seen, storedUnanswered, seenMutex](const FakeService::Request& r) {
        FakeService::Fault fault = seeded(r);
        std::lock_guard lock(*seenMutex);
        ++(*seen)[fault.kind];
        if (fault.kind == Kind::dropAfterStore && r.method == "POST")
            *storedUnanswered += static_cast<std::int64_t>((r.body.size() + 6399) / 6400);
        return fault;
    });

    ManualLoop loop;
    ScopedMainExecutor main(loop);
    Loopback session(fake.origin());
    int onWire = 0;
    int remembered = 0;
    auto uploader = AudioUploader::make(
        meetingId, folder.path() / "tracks.pcm", AudioLayout::tracks, AudioLayout::tracks,
        [&remembered] { ++remembered; }, {},
        [&session, &onWire](AudioUploader::Request r) {
            return counted(std::move(r), &session, &onWire);
        },
        loop);

    // The recording: a block every 100 ms, a health record a minute, one microphone format.
    std::vector<std::string> health;
    uploader->noteMicrophone("48000;1;480");
    for (std::int64_t b = 0; b < blocks; ++b) {
        std::optional<std::string> record;
        if (b % 600 == 599) {
            record = "v=1;kind=minute;m=" + std::to_string(b / 600);
            health.push_back(*record);
        }
        loop.postAfter(std::chrono::milliseconds(100 * b), [u = uploader, b, record] {
            if (record)
                u->noteHealth(*record);
            u->enqueue(b);
        });
    }
    TaskHandle<void> finished;
    loop.postAfter(std::chrono::milliseconds(100 * blocks), [&] {
        finished = spawn(loop, uploader->finish(AudioUploader::ExpectedBlocks{blocks}));
    });

    const auto realLimit = std::chrono::steady_clock::now() + 100s;
    while (!finished.isDone() && std::chrono::steady_clock::now() < realLimit) {
        loop.runUntilIdle();
        if (onWire > 0) {
            loop.runUntil([&] { return onWire == 0; }, 5s);
            continue;
        }
        loop.advance(5ms);
    }
    ASSERT_TRUE(finished.isDone()) << "the upload did not end";
    EXPECT_NO_THROW(finished.result());

    const auto meeting = fake.meeting(meetingId);
    ASSERT_TRUE(meeting);
    EXPECT_EQ(meeting->trackBytes(), blocks * 3200);
    EXPECT_TRUE(meeting->audio() == tracks) << "the service holds other audio than the file";
    // The uploader asks the service where it stands after every failure, so it never sends a
    // stored block again. The HTTP client may: libcurl sends a request once more when the
    // kept-alive connection it reused closes without a reply, which is what a drop after the
    // store looks like. The service takes such a copy as a duplicate; anything beyond those
    // copies is the uploader's.
    {
        std::lock_guard lock(*seenMutex);
        EXPECT_LE(meeting->duplicateBlocks, *storedUnanswered);
    }
    const auto violations = fake.violations();
    EXPECT_TRUE(violations.empty()) << violations.front();
    ASSERT_EQ(meeting->levels.size(), static_cast<std::size_t>(blocks));
    for (std::int64_t b = 0; b < blocks; ++b) {
        const auto& l = meeting->levels[static_cast<std::size_t>(b)];
        ASSERT_TRUE(l) << b;
        EXPECT_EQ((*l)[0], levels[static_cast<std::size_t>(2 * b)]) << b;
        EXPECT_EQ((*l)[1], levels[static_cast<std::size_t>(2 * b + 1)]) << b;
    }
    // A record stored by a request whose reply was lost goes again: compare without repeats.
    std::vector<std::string> delivered = meeting->health;
    delivered.erase(std::unique(delivered.begin(), delivered.end()), delivered.end());
    EXPECT_EQ(delivered, health);
    ASSERT_FALSE(meeting->microphones.empty());
    EXPECT_EQ(meeting->microphones.front(), "48000;1;480");
    EXPECT_EQ(remembered, 0);

    std::lock_guard lock(*seenMutex);
    for (Kind kind : {Kind::dropBeforeStore, Kind::dropAfterStore, Kind::delay, Kind::serverError,
                      Kind::sessionRotate, Kind::instanceDraining})
        EXPECT_GT((*seen)[kind], 0) << "fault kind " << static_cast<int>(kind) << " never met";
    std::cout << "requests " << fake.requests().size() << ", blocks sent again "
              << meeting->duplicateBlocks << ", faults";
    for (const auto& [kind, count] : *seen)
        std::cout << " " << static_cast<int>(kind) << ":" << count;
    std::cout << "\n";
}

} // namespace
} // namespace korvu::service
