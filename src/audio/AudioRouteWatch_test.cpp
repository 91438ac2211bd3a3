/*
 * Runs a route watch against a fake device directory and checks which route texts reach the
 * mailbox and which lines reach the log. Three tests give the watch a hand-driven loop, so a tick
 * happens only when the test moves time on; the last lets the watch tick on its own queue in real
 * time. A test swaps the device table, advances the loop and then drains the mailbox through the
 * generation number the fixture keeps.
 */
#include "audio/AudioRouteWatch.h"
#include "core/async/ManualLoop.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace korvu::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioOutputDataSource;
using platform::AudioTransportType;
using platform::FakeAudioDevice;
using platform::FakeAudioDeviceDirectory;

// Guards the captured lines, since a watch with its own queue logs from another thread than the
// test's.
std::mutex linesMutex;
std::vector<std::string> lines;

void captureLine(LogLevel, const std::string&, const std::string& category,
                 std::string_view message) {
    std::lock_guard lock(linesMutex);
    if (category == "audio")
        lines.emplace_back(message);
}

// One built-in microphone, number 1, and one built-in output whose number and data source the test
// picks; both are the defaults. The device names start with "Secret" so that a name slipping into
// a log line would break the exact comparison.
FakeAudioDeviceDirectory::Table builtIn(AudioOutputDataSource source,
                                        platform::AudioDeviceNumber output = 3) {
    return {
        {{1, std::vector<std::uint32_t>{1}, "mic", "Secret Mic", AudioTransportType::builtIn, {}},
         {output, std::vector<std::uint32_t>{}, "spk", "Secret Speakers",
          AudioTransportType::builtIn, source}},
        1,
        output};
}

class AudioRouteWatchTest : public testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        Logger::setTestSink(captureLine);
    }
    void TearDown() override { Logger::setTestSink(nullptr); }

    std::unique_ptr<AudioRouteWatch> watch() {
        return std::make_unique<AudioRouteWatch>(directory, std::nullopt, mailbox, Logger("audio"),
                                                 loop);
    }
    // Every post the mailbox received since the last call, by generation.
    std::vector<std::string> posts() {
        // Asks for a post newer than the last one seen until there is none. The generation must
        // rise by exactly one, so a post overwritten between two calls fails the check instead of
        // going unnoticed.
        std::vector<std::string> texts;
        while (auto route = mailbox->take(seen)) {
            // Only the newest text is kept, so a check after each tick sees each post.
            EXPECT_EQ(route->generation, seen + 1);
            seen = route->generation;
            texts.push_back(route->fields);
        }
        return texts;
    }

    ManualLoop loop;
    std::shared_ptr<FakeAudioDeviceDirectory> directory =
        std::make_shared<FakeAudioDeviceDirectory>(builtIn(AudioOutputDataSource::internalSpeaker));
    std::shared_ptr<AudioRouteMailbox> mailbox = std::make_shared<AudioRouteMailbox>();
    std::int64_t seen = 0;
};

TEST_F(AudioRouteWatchTest, PostsAtOnceThenOnlyChangesEveryTwoSeconds) {
    auto w = watch();
    loop.runUntilIdle();
    EXPECT_EQ(posts(),
              std::vector<std::string>{"input=builtin;output=builtin;headphones=no;sameDevice=no"});

    loop.advance(2s); // same route again
    EXPECT_TRUE(posts().empty());

    directory->setTable(builtIn(AudioOutputDataSource::headphones));
    // The last tick was at 2 s, so the next is due at 4 s: at 3.999 s the new table is still
    // unread, and the last millisecond brings the post.
    loop.advance(1999ms);
    EXPECT_TRUE(posts().empty());
    loop.advance(1ms);
    EXPECT_EQ(posts(), std::vector<std::string>{
                           "input=builtin;output=builtin;headphones=yes;sameDevice=no"});

    // The same kind of device under a new number posts again, with an unchanged text.
    directory->setTable(builtIn(AudioOutputDataSource::headphones, 7));
    loop.advance(2s);
    EXPECT_EQ(posts(), std::vector<std::string>{
                           "input=builtin;output=builtin;headphones=yes;sameDevice=no"});
    loop.advance(20s);
    EXPECT_TRUE(posts().empty());
}

TEST_F(AudioRouteWatchTest, LogsEachChangeWithoutDeviceNames) {
    auto w = watch();
    loop.runUntilIdle();
    // A second tick on the same route, which must add no line: three ticks leave two lines.
    loop.advance(2s);
    directory->setTable({});
    loop.advance(2s);
    std::lock_guard lock(linesMutex);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "audio route: input <private> (builtin), output <private> (builtin, "
                         "headphones no)",
                         "audio route: input <private> (none), output <private> (none, "
                         "headphones unknown)"}));
}

TEST_F(AudioRouteWatchTest, NoTickAfterStopOrDestruction) {
    auto w = watch();
    loop.runUntilIdle();
    EXPECT_EQ(posts().size(), 1u);
    w->stop();
    directory->setTable(builtIn(AudioOutputDataSource::headphones));
    // Read after the table swap and the stop, so any later rise could only come from a tick.
    int before = directory->queries();
    loop.advance(10s);
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(directory->queries(), before);

    auto other = watch();
    // Destroyed before the loop runs again, so even the first tick, due at once, must not post.
    other.reset();
    loop.advance(10s);
    EXPECT_TRUE(posts().empty());
}

TEST_F(AudioRouteWatchTest, OwnQueueTicksAtOnce) {
    AudioRouteWatch w(directory, std::string("mic"), mailbox, Logger("audio"));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls in real time for at most 5 s; if no post comes, the assertion below fails rather than
    // the test hanging. Taking with 0 leaves the post in place, so it can be read again
    // afterwards.
    while (!mailbox->take(0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    w.stop();
    ASSERT_TRUE(mailbox->take(0));
    EXPECT_EQ(mailbox->take(0)->fields, "input=builtin;output=builtin;headphones=no;sameDevice=no");
}

} // namespace
} // namespace korvu::audio
