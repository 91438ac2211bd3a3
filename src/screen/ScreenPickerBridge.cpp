/*
 * Shows the system's content picker and brings its answers to the caller's callbacks on the main
 * executor. present() stores the callbacks, registers as observer and activates the picker, and
 * dismiss() undoes all three. Answers are posted as tasks that hold the bridge weakly and look up
 * the callback only when they run, so one that arrives after dismiss() or destruction does
 * nothing.
 */
#include "screen/ScreenPickerBridge.h"

namespace korvu::screen {

ScreenPickerBridge::ScreenPickerBridge(std::shared_ptr<platform::ContentPicker> picker,
                                       Executor& main)
    : picker_(std::move(picker)), main_(main) {}

ScreenPickerBridge::~ScreenPickerBridge() {
    if (observing_) {
        picker_->setActive(false);
        picker_->removeObserver(this);
    }
}

void ScreenPickerBridge::present(const std::string& excluding, OnFilter onFilter,
                                 OnCancel onCancel) {
    onFilter_ = std::move(onFilter);
    onCancel_ = std::move(onCancel);
    platform::ContentPickerConfiguration configuration;
    configuration.singleWindow = true;
    configuration.singleDisplay = true;
    configuration.excludedBundleId = excluding;
    configuration.allowsChangingSelectedContent = false;
    configuration.maximumStreamCount = 2;
    picker_->configure(configuration);
    // Repeated presents keep the one registration, so an answer isn't delivered twice.
    if (!observing_) {
        picker_->addObserver(weak_from_this());
        observing_ = true;
    }
    picker_->setActive(true);
    picker_->present();
}

void ScreenPickerBridge::dismiss() {
    // Clearing these also silences answers already posted but not yet run.
    onFilter_ = nullptr;
    onCancel_ = nullptr;
    if (observing_) {
        picker_->setActive(false);
        picker_->removeObserver(this);
        observing_ = false;
    }
}

void ScreenPickerBridge::pickerDidUpdate(platform::PickedContent content,
                                         std::optional<std::uint64_t> stream) {
    if (stream)
        return; // a change of a stream that already runs
    main_.post([weak = weak_from_this(), content = std::move(content)] {
        const std::shared_ptr<ScreenPickerBridge> self = weak.lock();
        if (!self || !self->onFilter_)
            return;
        // A copy: the callback may dismiss the picker, which clears the field it runs from.
        const OnFilter deliver = self->onFilter_;
        deliver(content);
    });
}

void ScreenPickerBridge::pickerDidCancel(std::optional<std::uint64_t> stream) {
    // As with updates, only an answer without a stream concerns the choice being made.
    if (stream)
        return;
    cancelOnMain();
}

void ScreenPickerBridge::pickerStartDidFail(std::exception_ptr) {
    // A picker that could not start is a cancelled choice.
    cancelOnMain();
}

void ScreenPickerBridge::cancelOnMain() {
    main_.post([weak = weak_from_this()] {
        const std::shared_ptr<ScreenPickerBridge> self = weak.lock();
        if (!self || !self->onCancel_)
            return;
        // Copied for the same reason as in pickerDidUpdate: the callback may call dismiss(), which
        // clears `onCancel_`.
        const OnCancel deliver = self->onCancel_;
        deliver();
    });
}

} // namespace korvu::screen
