#pragma once

#include <atomic>
#include <compare>
#include <cstdint>

namespace korvu::platform::media {

// The identity of one capture stream. Identities come from a process-wide counter and are never
// reused, so a stream that was replaced can never be mistaken for its successor (as a reused
// address could).
struct CaptureStreamId {
    std::uint64_t value = 0;

    static CaptureStreamId next() {
        static std::atomic<std::uint64_t> counter{0};
        return CaptureStreamId{counter.fetch_add(1, std::memory_order_relaxed) + 1};
    }

    friend auto operator<=>(const CaptureStreamId&, const CaptureStreamId&) = default;
};

} // namespace korvu::platform::media
