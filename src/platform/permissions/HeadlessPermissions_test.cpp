/*
 * Runs HeadlessPermissions against a throwaway directory, so the results do not depend on the
 * sound hardware of the machine. Plain files named like ALSA nodes play the devices, and their
 * file modes decide whether they count as accessible. The checks move from no usable node to one
 * that may be opened and then to one that may not, first for the plain query and then for the
 * request, which runs as a task on a ManualLoop. Steps that need a file this user cannot open are
 * left out for root, whom file modes do not stop.
 */
#include "core/async/ManualLoop.h"
#include "core/async/TaskHandle.h"
#include "platform/permissions/HeadlessPermissions.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace korvu::platform {
namespace {

class HeadlessPermissionsTest : public ::testing::Test {
protected:
    // The process id and the test name keep the directories of parallel runs and of different
    // tests apart.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("korvu-snd-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void touch(const std::string& name) { std::ofstream(dir / name).put('x'); }
};

TEST_F(HeadlessPermissionsTest, NoScreenCaptureEver) {
    EXPECT_FALSE(HeadlessPermissions(dir.string()).screenCapturePreflight());
}

TEST_F(HeadlessPermissionsTest, MicrophoneFromTheCaptureNodes) {
    HeadlessPermissions permissions(dir.string());
    // Playback nodes, controls and look-alikes are not capture devices.
    for (const char* name : {"pcmC0D0p", "controlC0", "timer", "pcmC0Dc", "pcmCD0c", "pcmC0D0cx"})
        touch(name);
    // Each look-alike breaks one part of the pattern: pcmC0D0p ends in p, pcmC0Dc has no device
    // number, pcmCD0c has no card number and pcmC0D0cx has one character too many.
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::notDetermined);
    touch("pcmC1D2c"); // a file this user may open stands for an accessible device node
    // The same object now gives a new answer, so the directory has to be read at each call and not
    // once in the constructor.
    EXPECT_EQ(permissions.microphoneAuthorization(), MicrophoneAuthorization::authorized);
    EXPECT_EQ(HeadlessPermissions((dir / "missing").string()).microphoneAuthorization(),
              MicrophoneAuthorization::notDetermined);
}

TEST_F(HeadlessPermissionsTest, MicrophoneDeniedWhenNoCaptureNodeMayBeOpened) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may open any node";
    touch("pcmC0D0c");
    std::filesystem::permissions(dir / "pcmC0D0c", std::filesystem::perms::none);
    EXPECT_EQ(HeadlessPermissions(dir.string()).microphoneAuthorization(),
              MicrophoneAuthorization::denied);
}

// Nobody can be asked here: the microphone request follows the capture nodes, the screen
// request never grants.
TEST_F(HeadlessPermissionsTest, RequestsAnswerWithoutAsking) {
    ManualLoop loop;
    auto request = [&](HeadlessPermissions& permissions) {
        TaskHandle<bool> answer = spawn(loop, permissions.requestMicrophoneAccess());
        // The loop moves only when it is run by hand, so the answer is read after it has gone
        // idle.
        loop.runUntilIdle();
        return answer.result();
    };
    HeadlessPermissions none((dir / "missing").string());
    EXPECT_TRUE(request(none)); // no device: no decision to wait for
    EXPECT_FALSE(none.requestScreenCaptureAccess());
    EXPECT_FALSE(none.screenCapturePreflight());
    touch("pcmC0D0c");
    HeadlessPermissions present(dir.string());
    EXPECT_TRUE(request(present));
    if (geteuid() != 0) {
        std::filesystem::permissions(dir / "pcmC0D0c", std::filesystem::perms::none);
        EXPECT_FALSE(request(present));
    }
}

} // namespace
} // namespace korvu::platform
