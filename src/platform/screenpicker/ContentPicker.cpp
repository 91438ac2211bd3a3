#include "platform/screenpicker/ContentPicker.h"

#include "core/Error.h"

namespace korvu::platform {

ConfiguredContentPicker::ConfiguredContentPicker(std::optional<PickedContent> choice)
    : choice_(std::move(choice)) {}

void ConfiguredContentPicker::configure(ContentPickerConfiguration) {}

void ConfiguredContentPicker::setActive(bool active) {
    active_ = active;
}

void ConfiguredContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
    observer_ = std::move(observer);
}

void ConfiguredContentPicker::removeObserver(const ContentPickerObserver* observer) {
    if (observer_.lock().get() == observer)
        observer_.reset();
}

void ConfiguredContentPicker::present() {
    const std::shared_ptr<ContentPickerObserver> observer = observer_.lock();
    if (!observer)
        return;
    if (!active_)
        observer->pickerStartDidFail(
            std::make_exception_ptr(Error("ContentPicker", 1, "the picker is not active")));
    else if (choice_)
        observer->pickerDidUpdate(*choice_, std::nullopt);
    else
        observer->pickerDidCancel(std::nullopt);
}

} // namespace korvu::platform
