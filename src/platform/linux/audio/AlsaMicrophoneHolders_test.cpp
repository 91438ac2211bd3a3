#include "core/files/TemporaryFolder.h"
#include "platform/linux/audio/AlsaMicrophoneHolders.h"

#include <fstream>
#include <gtest/gtest.h>

namespace korvu::platform {
namespace {

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(AlsaMicrophoneHolders, OwnersOfRunningCaptureSubstreams) {
    TemporaryFolder root("korvu-holders-");
    const auto asound = root.path() / "asound";
    const auto proc = root.path() / "proc";
    // A capture substream held by 4242, the same process on a second one, a closed capture
    // substream, and a playback substream with an owner.
    write(asound / "card0/pcm0c/sub0/status", "state: RUNNING\nowner_pid   : 4242\n");
    write(asound / "card1/pcm0c/sub0/status", "state: RUNNING\nowner_pid   : 4242\n");
    write(asound / "card0/pcm1c/sub0/status", "closed\n");
    write(asound / "card0/pcm0p/sub0/status", "state: RUNNING\nowner_pid   : 7\n");
    write(proc / "4242/comm", "meetapp\n");
    const auto holders = AlsaMicrophoneHolders(asound, proc).read();
    ASSERT_TRUE(holders.has_value());
    EXPECT_EQ(*holders, (std::vector<MicrophoneHolder>{{4242, "meetapp"}}));

    // No sound cards: nobody holds a microphone.
    const auto none = AlsaMicrophoneHolders(root.path() / "nothing", proc).read();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace korvu::platform
