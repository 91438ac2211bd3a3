#pragma once

#include "audio/AudioLayout.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::audio {

// A recording's recovery manifest, "recovery.json": what housekeeping still has to do with it.
struct RecordingRecovery {
    std::string meetingId;
    std::string recordingId;
    std::string state; // "recording", "pending" or "submitted"
    std::int32_t processId = 0;
    // How the folder's audio is stored; absent in old manifests (read as mixed by callers).
    std::optional<AudioLayout> audioLayout;
    // How the service takes the meeting's audio; absent when not known.
    std::optional<AudioLayout> meetingLayout;

    // One compact JSON object; absent layouts are left out.
    std::string encode() const;
    // Needs the four required keys with their types (processId within 32 bits); a layout that
    // is present holds "tracks", "mixed" or null (absent). Unknown keys are ignored. Throws the
    // JSON decoding error.
    static RecordingRecovery decode(std::string_view text);

    bool operator==(const RecordingRecovery&) const = default;
};

} // namespace korvu::audio
