// A dictation's paste while another client of a real X display holds a hostile CLIPBOARD,
// inside scripts/with-desktop (the ctest case dictation_hostile_clipboard); skipped elsewhere.
#include "core/text/L.h"
#include "dictation/testing/ControllerFixture.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/pasteboard/X11Pasteboard.h"
#include "platform/linux/testing/ClipboardOwner.h"
#include "platform/linux/testing/PrivateBus.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace korvu::dictation::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::ClipboardOwner;
using platform::testing::spinUntil;

platform::Pasteboard::Data bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// This process's peak resident memory since the last reset, MiB.
long peakMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6)) / 1024;
    return -1;
}

void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class DictationHostileClipboard : public ControllerFixture {
protected:
    void SetUp() override {
        if (!std::getenv("KORVU_DESKTOP_TESTS") || !platform::XcbConnection::open())
            GTEST_SKIP()
                << "no private desktop (run by the ctest case dictation_hostile_clipboard)";
        ControllerFixture::SetUp();
        boards = platform::X11Pasteboards::open();
        ASSERT_TRUE(boards);
        adjustPorts = [this](DictationPorts& p) { p.pasteboards = boards; };
        // No paste key: the paste follows the trust check without a focus test.
        L::setPasteKeys(std::nullopt);
    }
    void TearDown() override {
        if (!IsSkipped())
            ControllerFixture::TearDown();
    }
    std::shared_ptr<platform::X11Pasteboards> boards;
};

TEST_F(DictationHostileClipboard, ATricklingOwnerHoldsNeitherThePasteNorTheMainLoop) {
    ClipboardOwner slow({{"UTF8_STRING", bytes("copied before, one byte at a time")}},
                        ClipboardOwner::Mode::trickles);
    ASSERT_TRUE(slow.owns);
    make();
    listen();
    // A timer on the main loop, ticking on every step of virtual time while the end runs.
    std::vector<Clock::time_point> ticks;
    TimerHandle next;
    std::function<void()> tick = [&] {
        ticks.push_back(Clock::now());
        next = loop.postAfter(100ms, tick);
    };
    next = loop.postAfter(100ms, tick);
    const auto start = Clock::now();
    finish();
    const auto took = Clock::now() - start;
    next.cancel();
    EXPECT_EQ(keys->chords, 1);
    EXPECT_EQ(messages, std::vector<std::string>{english::typedThree});
    EXPECT_GE(took, DictationController::snapshotTime - 100ms) << "the snapshot waited";
    EXPECT_LT(took, DictationController::snapshotTime + 2s);
    ASSERT_GE(ticks.size(), 3u);
    Clock::duration gap{};
    for (std::size_t i = 1; i < ticks.size(); ++i)
        gap = std::max(gap, ticks[i] - ticks[i - 1]);
    EXPECT_LT(gap, DictationController::snapshotTime * 2 / 3) << "the main loop kept running";
    RecordProperty(
        "largestTickGapMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    RecordProperty(
        "pasteMs",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // Nothing could be read, so nothing is put back: the text stays.
    loop.advance(DictationController::restoreDelay);
    loop.runUntilIdle();
    EXPECT_EQ(boards->general()->string(), "one two three");
}

TEST_F(DictationHostileClipboard, ManyLargeTargetsAreKeptOnlyUpToTheBudget) {
    constexpr std::size_t size = 16u << 20;
    auto large = std::make_shared<platform::Pasteboard::Data>(size);
    for (std::size_t i = 0; i < size; ++i)
        (*large)[i] = static_cast<std::uint8_t>(i * 131 % 251);
    std::vector<std::string> targets;
    for (int i = 0; i < 20; ++i)
        targets.push_back("application/x-large-" + std::to_string(i));
    ClipboardOwner big(targets, large);
    ASSERT_TRUE(big.owns);
    make();
    listen();
    resetPeak();
    const long before = peakMiB();
    finish();
    EXPECT_EQ(keys->chords, 1);
    loop.advance(DictationController::restoreDelay);
    loop.runUntilIdle();
    ASSERT_TRUE(spinUntil([&] { return big.cleared.load(); }, 5s));
    const long peak = peakMiB();
    RecordProperty("baseMiB", static_cast<int>(before));
    RecordProperty("peakMiB", static_cast<int>(peak));
#if !defined(__SANITIZE_ADDRESS__)
    // 20 × 16 MiB offered; the snapshot keeps 64 MiB and the restore writes them back once.
    EXPECT_LT(peak - before, 200) << before << " MiB at the start, " << peak << " at the peak";
#endif

    // What fitted came back, whole, for any other client.
    const std::size_t kept = DictationController::snapshotBytes / size;
    auto reader = platform::X11Pasteboard::open();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->types(0), std::vector<std::string>(targets.begin(), targets.begin() + kept));
    EXPECT_EQ(reader->data(0, targets[0]), *large);
}

} // namespace
} // namespace korvu::dictation::testing
