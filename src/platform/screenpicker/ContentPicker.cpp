/*
 * Answers a presentation inside present() itself, through a single observer slot: a cancel while
 * the picker is active, a start failure otherwise. A caller that wants the cancel has to call
 * addObserver and setActive(true) first.
 */
#include "platform/screenpicker/ContentPicker.h"

#include "core/Error.h"

namespace korvu::platform {

void HeadlessContentPicker::configure(ContentPickerConfiguration) {}

void HeadlessContentPicker::setActive(bool active) {
    active_ = active;
}

void HeadlessContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
    observer_ = std::move(observer);
}

void HeadlessContentPicker::removeObserver(const ContentPickerObserver* observer) {
    if (observer_.lock().get() == observer)
        observer_.reset();
}

void HeadlessContentPicker::present() {
    // The lock keeps the observer alive during the callback; when it is unset or already gone, the
    // presentation passes silently.
    if (const std::shared_ptr<ContentPickerObserver> observer = observer_.lock()) {
        if (active_)
            observer->pickerDidCancel(std::nullopt);
        else
            observer->pickerStartDidFail(
                std::make_exception_ptr(Error("ContentPicker", 1, "the picker is not active")));
    }
}

} // namespace korvu::platform
