/*
 * Denies permission and still answers every listing or capture, with nullopt posted to the main
 * executor, so that a completion never runs inside the call that asked for it.
 */
#pragma once

#include "core/async/Executor.h"
#include "platform/windowpictures/WindowPictures.h"

namespace korvu::platform {

// A machine that allows no window pictures.
class HeadlessWindowPictures final : public WindowPictures {
public:
    bool isPermitted() const override { return false; }
    void listWindows(WindowsDone done) override {
        mainExecutor().post([done = std::move(done)] { done(std::nullopt); });
    }
    void capture(std::uint32_t, int, int, PictureDone done) override {
        mainExecutor().post([done = std::move(done)] { done(std::nullopt); });
    }
};

} // namespace korvu::platform
