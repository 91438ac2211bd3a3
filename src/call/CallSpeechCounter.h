#pragma once

#include <cstdint>
#include <mutex>

namespace korvu::call {

// Counts the 100 ms blocks of call audio that carry speech. The capture queue notes every
// block; the main thread reads the count. The only call state shared across threads.
class CallSpeechCounter {
public:
    static constexpr std::uint8_t floorDb = 50; // a call level byte below this is speech
    static constexpr std::uint8_t noData = 255; // a block without call data
    static constexpr std::int64_t blockMs = 100;

    // Counts the block when its call level byte is below floorDb; the microphone is not used.
    void note(std::uint8_t mic, std::uint8_t system) {
        if (system >= floorDb)
            return;
        std::lock_guard lock(lock_);
        ++blocks_;
    }
    std::int64_t speechBlocks() const {
        std::lock_guard lock(lock_);
        return blocks_;
    }
    void reset() {
        std::lock_guard lock(lock_);
        blocks_ = 0;
    }

private:
    mutable std::mutex lock_;
    std::int64_t blocks_ = 0;
};

} // namespace korvu::call
