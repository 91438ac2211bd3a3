#pragma once

#include "core/async/Executor.h"
#include "platform/screenpicker/ContentPicker.h"
#include "screen/ScreenPicking.h"

#include <memory>

namespace korvu::screen {

// The screen context's picker over the system's shared content picker. The picker may answer
// on any thread; each answer reaches the callbacks held at the moment it runs on the main
// executor. Whether an answer is still wanted is the caller's to decide: the callbacks stay
// until dismiss() or the next present replaces them. Owned by shared_ptr (it observes the
// picker weakly).
class ScreenPickerBridge final : public ScreenPicking,
                                 public platform::ContentPickerObserver,
                                 public std::enable_shared_from_this<ScreenPickerBridge> {
public:
    ScreenPickerBridge(std::shared_ptr<platform::ContentPicker> picker,
                       Executor& main = mainExecutor());
    ~ScreenPickerBridge() override;

    void present(const std::string& excluding, OnFilter onFilter, OnCancel onCancel) override;
    void dismiss() override;

    void pickerDidCancel(std::optional<std::uint64_t> stream) override;
    void pickerDidUpdate(platform::PickedContent content,
                         std::optional<std::uint64_t> stream) override;
    void pickerStartDidFail(std::exception_ptr error) override;

    bool observing() const { return observing_; }

private:
    void cancelOnMain();

    const std::shared_ptr<platform::ContentPicker> picker_;
    Executor& main_;
    OnFilter onFilter_;
    OnCancel onCancel_;
    bool observing_ = false;
};

} // namespace korvu::screen
