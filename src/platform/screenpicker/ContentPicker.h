#pragma once

#include "platform/screenshot/Screenshotter.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {

// What the user picked in the system's content picker: the screenshot filter and what the
// picker tells about it.
struct PickedContent {
    ContentFilter filter;
    std::string bundleId;        // a window's application; empty when unknown or a display
    std::string applicationName; // a window's application name; empty when unknown
    std::string title;           // a window's title; empty when none
    std::string displayName;     // a display's name; empty when the system has none
    friend bool operator==(const PickedContent&, const PickedContent&) = default;
};

// How the picker is offered.
struct ContentPickerConfiguration {
    bool singleWindow = true;
    bool singleDisplay = true;
    std::string excludedBundleId;
    bool allowsChangingSelectedContent = false;
    int maximumStreamCount = 2;
    friend bool operator==(const ContentPickerConfiguration&,
                           const ContentPickerConfiguration&) = default;
};

// Hears the picker's answers, on any thread. `stream` names an existing capture stream that an
// answer concerns; none for a new choice.
class ContentPickerObserver {
public:
    virtual ~ContentPickerObserver() = default;
    virtual void pickerDidCancel(std::optional<std::uint64_t> stream) = 0;
    virtual void pickerDidUpdate(PickedContent content, std::optional<std::uint64_t> stream) = 0;
    virtual void pickerStartDidFail(std::exception_ptr error) = 0;
};

// The system's one shared content picker. Main thread.
class ContentPicker {
public:
    virtual ~ContentPicker() = default;
    virtual void configure(ContentPickerConfiguration configuration) = 0;
    virtual void setActive(bool active) = 0;
    // Observers are held weakly; adding one twice registers it once.
    virtual void addObserver(std::weak_ptr<ContentPickerObserver> observer) = 0;
    virtual void removeObserver(const ContentPickerObserver* observer) = 0;
    virtual void present() = 0;
};

// A machine without the system picker: every presentation cancels at once, or fails to start
// while the picker is not active.
class HeadlessContentPicker final : public ContentPicker {
public:
    void configure(ContentPickerConfiguration configuration) override;
    void setActive(bool active) override;
    void addObserver(std::weak_ptr<ContentPickerObserver> observer) override;
    void removeObserver(const ContentPickerObserver* observer) override;
    void present() override;

private:
    bool active_ = false;
    std::weak_ptr<ContentPickerObserver> observer_;
};

} // namespace korvu::platform
