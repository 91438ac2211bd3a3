/*
 * Drives the sampling loop on a manual clock, with a fixed wall start and a scripted list of
 * snapshots in place of the real screen. SpikeBench feeds the samples through the probe and
 * collects the printed lines, so the tests can compare exact JSON text, time stamps and the exit
 * status.
 */
#include "core/Error.h"
#include "core/async/Async.h"
#include "screen/ShareSpike.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvu::screen {
namespace {

using namespace std::chrono_literals;
using ShareSpike::Snapshot;

platform::Rect rect(double x, double y, double w, double h) {
    return {{x, y}, {w, h}};
}

struct SpikeBench {
    ManualLoop loop;
    std::vector<std::string> out;
    // Must not be empty when a sample is asked for, since answer() takes the index modulo its
    // size.
    std::vector<std::optional<Snapshot>> samples; // none: the sample fails
    std::size_t asked = 0;

    int run(bool permitted, int count) {
        ShareSpike::Probe probe;
        probe.permitted = permitted;
        probe.samples = count;
        probe.sample = [this]() -> Task<Snapshot> { return answer(this); };
        probe.write = [this](const std::string& line) { out.push_back(line); };
        loop.manualClock().setWallStart(std::chrono::sys_days{std::chrono::March / 1 / 2025} + 9h +
                                        30min);
        TaskHandle<int> done = spawn(loop, ShareSpike::run(probe));
        // Gives the task at most 100 steps of 500 ms, 50 virtual seconds; three samples one second
        // apart fit well within that.
        for (int i = 0; i < 100 && !done.isDone(); ++i)
            loop.advance(500ms);
        return done.result();
    }
    // The bench comes in as a parameter because a coroutine copies its parameters into its frame,
    // while a lambda's captures stay in the lambda object.
    static Task<Snapshot> answer(SpikeBench* self) {
        // Cycles through the script: with two entries, three requests take entries 0, 1 and 0.
        const std::optional<Snapshot> s = self->samples.at(self->asked++ % self->samples.size());
        if (!s)
            throw Error("ShareableContent", 1, "the content could not be read");
        co_return *s;
    }
};

TEST(ShareSpike, WithoutPermissionOnlyTheHint) {
    SpikeBench b;
    EXPECT_EQ(b.run(false, 60), 2);
    EXPECT_EQ(b.out, std::vector<std::string>{ShareSpike::permissionLine});
    // Shows that the permission check comes before any sampling.
    EXPECT_EQ(b.asked, 0u);
}

TEST(ShareSpike, OneLinePerSampleThenDone) {
    SpikeBench b;
    Snapshot meeting;
    meeting.displays = {{1, rect(0, 0, 1728, 1117)}, {2, rect(1728, 0, 1920, 1080)}};
    meeting.windows = {
        {10, "com.google.Chrome", "Meet – abc/def", 0, rect(100, 80, 1200, 800), true},
        {11, "us.zoom.xos", "", 20, rect(1, 1, 1727, 1116), true}, // the Zoom border, display 1
        {12, "com.apple.dock", "Dock", 20, rect(0, 1000, 1728, 117), true},
        {13, "example.korvu.local", "Korvu", 3, rect(1700, 500, 20, 60), true},
        {14, "org.example.app", "", 0, rect(0, 0, 10, 10), true}, // untitled, layer 0
    };
    b.samples = {meeting, std::nullopt};
    EXPECT_EQ(b.run(true, 3), 0);
    ASSERT_EQ(b.out.size(), 3u); // the failed second sample printed nothing
    // Windows 12, 13 and 14 are filtered out. The border of window 11 is one point off display 1
    // and still matches it within the tolerance.
    EXPECT_EQ(
        b.out[0],
        R"({"displays":[1,2],"t":"2025-03-01T09:30:00Z","verdict":"userSharing:display:1",)"
        R"("windows":[{"bundleId":"com.google.Chrome","frame":[100.0,80.0,1200.0,800.0],)"
        R"("id":10,"layer":0,"matchesDisplay":null,"onScreen":true,"title":"Meet – abc\/def"},)"
        R"({"bundleId":"us.zoom.xos","frame":[1.0,1.0,1727.0,1116.0],"id":11,"layer":20,)"
        R"("matchesDisplay":1,"onScreen":true,"title":""}]})");
    // This is the third sample, taken after two one-second waits; the failed one at 09:30:01 used
    // up its turn.
    EXPECT_EQ(nlohmann::json::parse(b.out[1])["t"], "2025-03-01T09:30:02Z");
    EXPECT_EQ(b.out[2], R"({"shareSpike":"done"})");
    EXPECT_EQ(b.asked, 3u);
}

} // namespace
} // namespace korvu::screen
