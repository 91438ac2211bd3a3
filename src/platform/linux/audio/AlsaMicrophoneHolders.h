#pragma once

#include "platform/audio/MicrophoneHolders.h"

#include <filesystem>

namespace korvu::platform {

// The processes that have an ALSA capture device open, as the kernel lists them: the owner of
// every running capture substream (/proc/asound/card*/pcm*c/sub*/status, "owner_pid"), named by
// its command (/proc/<pid>/comm). What opens the hardware through a sound server shows up as
// the server. Without /proc/asound there are no holders.
class AlsaMicrophoneHolders final : public MicrophoneHolders {
public:
    explicit AlsaMicrophoneHolders(std::filesystem::path asound = "/proc/asound",
                                   std::filesystem::path proc = "/proc");

    std::optional<std::vector<MicrophoneHolder>> read() const override;

private:
    std::filesystem::path asound_;
    std::filesystem::path proc_;
};

} // namespace korvu::platform
