/*
 * Imitates a launch without running a loop; the posted step holds the delegate weakly, so it may
 * vanish first.
 */
#include "platform/app/FakeApplication.h"

namespace korvu::platform {

void FakeApplication::run() {
    ++runs;
    if (auto d = delegate.lock())
        d->applicationWillFinishLaunching();
    executor_.post([weak = delegate] {
        if (auto d = weak.lock())
            d->applicationDidFinishLaunching();
    });
}

} // namespace korvu::platform
