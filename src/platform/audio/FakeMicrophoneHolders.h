/*
 * Keeps one list of microphone holders in memory and gives each reader a copy, under a mutex so
 * that a test can replace it during reads.
 */
#pragma once

#include "platform/audio/MicrophoneHolders.h"

#include <mutex>

namespace korvu::platform {

// Answers the list a test sets (none: the read fails).
class FakeMicrophoneHolders final : public MicrophoneHolders {
public:
    void set(std::optional<std::vector<MicrophoneHolder>> holders) {
        std::lock_guard lock(mutex_);
        holders_ = std::move(holders);
    }
    std::optional<std::vector<MicrophoneHolder>> read() const override {
        std::lock_guard lock(mutex_);
        return holders_;
    }

private:
    mutable std::mutex mutex_;
    // Until set is called, reads succeed with no holders.
    std::optional<std::vector<MicrophoneHolder>> holders_ = std::vector<MicrophoneHolder>{};
};

} // namespace korvu::platform
