#pragma once

#include "core/Error.h"
#include "platform/screenpicker/ContentPicker.h"

#include <optional>
#include <vector>

namespace korvu::platform {

// Records what the picker is told. A presentation answers at once with `choice`, or cancels
// without one, and fails to start while the picker is not active; with `holds` it answers
// nothing and the test answers through `observer`.
class FakeContentPicker final : public ContentPicker {
public:
    explicit FakeContentPicker(std::optional<PickedContent> choice = std::nullopt)
        : choice(std::move(choice)) {}

    std::optional<PickedContent> choice;
    bool holds = false;
    std::vector<ContentPickerConfiguration> configurations;
    std::vector<bool> activations;
    int added = 0, removed = 0, presented = 0;
    std::weak_ptr<ContentPickerObserver> observer;

    void configure(ContentPickerConfiguration c) override { configurations.push_back(c); }
    void setActive(bool active) override { activations.push_back(active); }
    void addObserver(std::weak_ptr<ContentPickerObserver> o) override {
        ++added;
        observer = std::move(o);
    }
    void removeObserver(const ContentPickerObserver* o) override {
        ++removed;
        if (observer.lock().get() == o)
            observer.reset();
    }
    void present() override {
        ++presented;
        const std::shared_ptr<ContentPickerObserver> o = observer.lock();
        if (holds || !o)
            return;
        if (activations.empty() || !activations.back())
            o->pickerStartDidFail(
                std::make_exception_ptr(Error("ContentPicker", 1, "the picker is not active")));
        else if (choice)
            o->pickerDidUpdate(*choice, std::nullopt);
        else
            o->pickerDidCancel(std::nullopt);
    }
};

} // namespace korvu::platform
