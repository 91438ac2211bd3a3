/*
 * Refuses every capture by throwing from inside a coroutine; the co_return that is not reached is
 * what makes the function one.
 */
#include "platform/screenshot/HeadlessScreenshotter.h"

#include "core/Error.h"

namespace korvu::platform {

Task<image::Image> HeadlessScreenshotter::capture(ContentFilter, ScreenshotConfiguration) {
    throw Error(errorDomain, notPermitted, "screenshots are not permitted on this machine");
    co_return image::Image();
}

} // namespace korvu::platform
