#include "core/async/Async.h"
#include "dictation/DictationStream.h"
#include "service/testing/FakeService.h"
#include "service/testing/UploadTestSupport.h"

#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

// A dictation's audio streamed to the loopback service while the service drops replies, before
// and after storing what it got. The stream's pauses are virtual; requests and replies are real.

namespace korvu::dictation {
namespace {

using namespace std::chrono_literals;
using service::FakeService;

// The service's side of "/dictations/{id}/audio": audio is placed at its offset. A repeat of
// bytes already held must be the same bytes; a gap is refused.
struct Received {
    std::mutex mutex;
    std::string audio;
    std::vector<std::string> violations;
    std::int64_t requests = 0;
};

Task<void> counted(DictationStream::Transport transport, int* onWire, http::Bytes chunk,
                   std::int64_t offset) {
    ++*onWire;
    struct Landed {
        int* count;
        ~Landed() { --*count; }
    } landed{onWire};
    Task<void> sending = transport(std::move(chunk), offset);
    co_await sending;
}

TEST(DictationStreamLoopback, ends_with_every_byte_once_despite_dropped_replies) {
    FakeService fake;
    auto received = std::make_shared<Received>();
    fake.route("POST", "/dictations/{id}/audio", [received](const FakeService::Request& r) {
        std::lock_guard lock(received->mutex);
        ++received->requests;
        if (r.params.at("id") != "d-1%2Fx")
            received->violations.push_back("audio for " + r.params.at("id"));
        const std::size_t offset = std::stoull(r.header("X-Audio-Offset").value_or("0"));
        std::string& audio = received->audio;
        if (offset > audio.size())
            return FakeService::Reply::json(400, R"({"code":"offset_gap"})");
        const std::size_t overlap = std::min(audio.size() - offset, r.body.size());
        if (audio.compare(offset, overlap, r.body, 0, overlap) != 0)
            received->violations.push_back("other bytes at " + std::to_string(offset));
        audio.append(r.body, overlap, std::string::npos);
        return FakeService::Reply::json(200, "{}");
    });
    FakeService::FaultMix mix;
    mix.dropBeforeStore = 0.15;
    mix.dropAfterStore = 0.15;
    mix.serverError = 0.1;
    fake.setFaults(FakeService::seededFaults(20261219, mix));

    ManualLoop loop;
    ScopedMainExecutor main(loop);
    service::testing::LoopbackTransport session(fake.origin());
    int onWire = 0;
    DictationStream::Transport plain = DictationStream::defaultTransport("d-1/x", &session);
    auto stream =
        DictationStream::make("unused", DictationStream::defaultGiveUpAfter,
                              [plain, &onWire](http::Bytes chunk, std::int64_t offset) {
                                  return counted(plain, &onWire, std::move(chunk), offset);
                              });

    // Six seconds of audio in 100-ms frames, as the microphone delivers them.
    std::string audio;
    for (int frame = 0; frame < 60; ++frame) {
        http::Bytes bytes(3200);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>((frame * 31 + i * 7 + (i >> 8)) & 0xff);
        audio.append(bytes.begin(), bytes.end());
        loop.postAfter(std::chrono::milliseconds(100 * frame),
                       [stream, bytes] { stream->enqueue(bytes); });
    }
    TaskHandle<std::exception_ptr> flushed;
    loop.postAfter(6s, [&] { flushed = spawn(loop, stream->flush()); });

    const auto realLimit = std::chrono::steady_clock::now() + 60s;
    while (!(flushed && flushed.isDone()) && std::chrono::steady_clock::now() < realLimit) {
        loop.runUntilIdle();
        if (onWire > 0) {
            loop.runUntil([&] { return onWire == 0; }, 10s);
            continue;
        }
        loop.advance(10ms);
    }
    ASSERT_TRUE(flushed && flushed.isDone()) << "the stream did not finish";
    EXPECT_EQ(flushed.result(), nullptr);
    EXPECT_EQ(stream->sentBytes(), static_cast<std::int64_t>(audio.size()));
    std::lock_guard lock(received->mutex);
    EXPECT_TRUE(received->audio == audio) << "the service holds other audio than was sent";
    EXPECT_TRUE(received->violations.empty()) << received->violations.front();
    // Some requests never reached the route: the faults were exercised.
    EXPECT_GT(static_cast<std::int64_t>(fake.requests().size()), received->requests);
}

} // namespace
} // namespace korvu::dictation
