/*
 * Drives the delegate's launch calls around a blocking main loop that terminate() ends.
 */
#include "platform/app/HeadlessApplication.h"

namespace korvu::platform {

void HeadlessApplication::setDelegate(std::weak_ptr<ApplicationDelegate> delegate) {
    delegate_ = std::move(delegate);
}

void HeadlessApplication::run() {
    if (auto delegate = delegate_.lock())
        delegate->applicationWillFinishLaunching();
    // Posted before the loop starts, so the call runs inside it, where the delegate can already
    // call terminate().
    loop_.post([weak = delegate_] {
        if (auto delegate = weak.lock())
            delegate->applicationDidFinishLaunching();
    });
    loop_.run();
}

void HeadlessApplication::terminate() {
    log_.notice("terminating");
    loop_.quit();
}

} // namespace korvu::platform
