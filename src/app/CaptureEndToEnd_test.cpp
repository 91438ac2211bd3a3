// One recording from Record to "submitted" against the loopback fake service, with the capture
// stream playing 12 s of synthetic two-source audio.
#include "app/testing/CaptureHarness.h"
#include "audio/TimelineMixer.h"
#include "call/CallContext.h"
#include "call/CallEventStore.h"
#include "call/FixtureCallReader.h"
#include "core/text/L.h"

#include <gtest/gtest.h>

namespace korvu::testing {
namespace {

TEST(capture_end_to_end, TwelveSecondsFromRecordToSubmitted) {
    CaptureHarness h;
    const std::string id = h.newMeetingId();
    h.meetingIds = {id};
    // A meeting page that changes its caption every step, read by the call context.
    std::vector<call::FixtureCallReader::Step> steps(30);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].roster = std::vector<call::CallPerson>{{"Pell", false}, {"Tavi", true}};
        steps[i].caption = i % 2 ? "Pell" : "Tavi";
    }
    auto reader = std::make_shared<call::FixtureCallReader>("meet", "captions", steps);
    call::CallContext::Ports callPorts;
    callPorts.transport = call::CallUploader::localTransport(&h.transport);
    h.delegate->callContext = call::CallContext::make(std::move(callPorts), h.loop, reader);

    ASSERT_TRUE(h.record());
    ASSERT_TRUE(h.delegate->isRecording());
    auto stream = h.capture->last();
    ASSERT_TRUE(stream && stream->running());
    ASSERT_EQ(h.manifest(id).value().at("state"), "recording");

    for (std::size_t i = 0; i < steps.size(); ++i)
        h.delegate->callContext->step(h.loop.clock().wallNow());
    stream->play(std::chrono::seconds(12));
    h.drainCaptureQueue();
    ASSERT_TRUE(h.stop());

    // The recording ended as submitted, its files complete on disk.
    EXPECT_FALSE(h.delegate->isRecording());
    EXPECT_FALSE(stream->running());
    ASSERT_TRUE(h.manifest(id).has_value());
    EXPECT_EQ(h.manifest(id)->at("state"), "submitted");
    const std::filesystem::path tracks = h.recordings() / id / "tracks.pcm";
    const auto fileBytes = static_cast<std::int64_t>(std::filesystem::file_size(tracks));

    // The service holds the meeting, its registration and the start with the tracks layout.
    ASSERT_EQ(h.requests("POST", "/meetings").size(), 1u);
    const auto native = h.requests("POST", "/meetings/" + id + "/native");
    ASSERT_EQ(native.size(), 1u);
    const auto registration = nlohmann::json::parse(native[0].body);
    EXPECT_EQ(registration.at("deviceId"), h.archive->deviceId());
    EXPECT_EQ(registration.at("recordingId"), id);
    const auto starts = h.requests("POST", "/meetings/" + id + "/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(starts[0].body), nlohmann::json({{"audioLayout", "tracks"}}));

    // Every block exactly once.
    const auto meeting = h.service.meeting(id);
    ASSERT_TRUE(meeting.has_value());
    EXPECT_EQ(meeting->layout, "tracks");
    const std::int64_t blocks = meeting->nextSequence();
    EXPECT_GE(blocks, 119); // 12 s of 100 ms blocks, the last one possibly partial
    EXPECT_LE(blocks, 121);
    EXPECT_EQ(meeting->duplicateBlocks, 0);
    const std::vector<std::uint8_t> audio = meeting->audio();
    EXPECT_EQ(static_cast<std::int64_t>(audio.size()), blocks * 6400);
    EXPECT_EQ(static_cast<std::int64_t>(audio.size()), fileBytes);
    EXPECT_TRUE(h.service.violations().empty());

    // The stop with the expected bytes and the final health record.
    EXPECT_TRUE(meeting->stopped);
    EXPECT_EQ(meeting->expectedBytes, blocks * audio::TimelineMixer::blockBytes);
    ASSERT_TRUE(meeting->stopHealth.has_value());
    EXPECT_EQ(meeting->stopHealth->rfind("v=1;kind=stop", 0), 0u) << *meeting->stopHealth;

    // The call log reached the service whole, and the stop names its last line.
    const auto callLines =
        call::CallEventStore::wholeLines(h.recordings() / id / "call-events.jsonl");
    ASSERT_EQ(callLines.size(), 1u + 1u + 1u + steps.size()); // reader, source, roster, captions
    ASSERT_EQ(meeting->callLines.size(), callLines.size());
    for (const auto& line : callLines)
        EXPECT_EQ(meeting->callLines.at(line.sequence), line.text);
    EXPECT_EQ(meeting->expectedCallSequence, callLines.back().sequence);
    EXPECT_EQ(reader->ends, 1);

    // The page heard the recording, the finishing and the save, in that order.
    const std::vector<std::string> heard = h.messages();
    auto at = [&](const char* key) {
        return std::find(heard.begin(), heard.end(), L::t(key)) - heard.begin();
    };
    const auto recording = at("capture.recording");
    const auto finishing = at("capture.finishing");
    const auto saved = at("capture.saved");
    ASSERT_LT(saved, static_cast<std::ptrdiff_t>(heard.size()));
    EXPECT_LT(recording, finishing);
    EXPECT_LT(finishing, saved);
    EXPECT_EQ(h.lastReport()->kind, "success");
    EXPECT_EQ(h.bar->applied, (std::vector<std::string>{"connecting", "recording", "idle"}));
    EXPECT_EQ(h.activity->active(), 0);
    EXPECT_FALSE(h.delegate->captureBusy());
}

} // namespace
} // namespace korvu::testing
