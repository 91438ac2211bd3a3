/*
 * Reads the monotonic clock as seconds in a double, so setting the wall clock does not move it.
 */
#include "platform/media/HostClock.h"

#include <time.h>

namespace korvu::platform::media {

double SystemHostClock::nowSeconds() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace korvu::platform::media
