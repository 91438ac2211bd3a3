/*
 * Keeps the process's current desktop, and the observers and cursor stack of the headless one.
 * `desktop()`, `setDesktop` and `ScopedDesktop` all work on the one pointer behind `current()`, so
 * a swap shows at the next call.
 */
#include "platform/ui/Desktop.h"

#include "platform/ui/HeadlessDesktop.h"

namespace korvu::platform {

namespace {
std::shared_ptr<Desktop>& current() {
    static std::shared_ptr<Desktop> desktop;
    return desktop;
}
} // namespace

Desktop& desktop() {
    std::shared_ptr<Desktop>& d = current();
    // Also reached after a null desktop was set: the next reader gets a new headless one.
    if (!d)
        d = std::make_shared<HeadlessDesktop>();
    return *d;
}

void setDesktop(std::shared_ptr<Desktop> desktop) {
    current() = std::move(desktop);
}

ScopedDesktop::ScopedDesktop(std::shared_ptr<Desktop> desktop) : previous_(current()) {
    current() = std::move(desktop);
}

ScopedDesktop::~ScopedDesktop() {
    current() = std::move(previous_);
}

int HeadlessDesktop::observeScreens(std::function<void()> changed) {
    observers_.emplace(++nextObserver_, std::move(changed));
    return nextObserver_;
}

void HeadlessDesktop::popCursor() {
    if (!cursors_.empty())
        cursors_.pop_back();
}

void HeadlessDesktop::notifyScreensChanged() {
    // A copy: an observer may remove itself or others.
    const auto observers = observers_;
    // If observer 1 removes observer 2, 2 is skipped; one added meanwhile waits for the next
    // change.
    for (const auto& [id, changed] : observers)
        if (observers_.count(id))
            changed();
}

} // namespace korvu::platform
