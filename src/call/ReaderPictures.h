#pragma once

#include "core/async/Executor.h"
#include "platform/windowpictures/WindowPictures.h"

#include <memory>
#include <utility>

namespace korvu::call {

// Window pictures for a reader that ticks on another thread (`home`): each request is made on
// the main executor, whose port it is, and its completion runs on `home`, so that the reader's
// state is only ever touched where it reads.
class ReaderPictures final : public platform::WindowPictures {
public:
    ReaderPictures(std::shared_ptr<platform::WindowPictures> inner, Executor& main, Executor& home)
        : inner_(std::move(inner)), main_(main), home_(home) {}

    bool isPermitted() const override { return inner_->isPermitted(); }
    void listWindows(WindowsDone done) override {
        main_.post([inner = inner_, home = &home_, done = std::move(done)]() mutable {
            inner->listWindows([home, done = std::move(done)](auto windows) mutable {
                home->post([done = std::move(done), windows = std::move(windows)]() mutable {
                    done(std::move(windows));
                });
            });
        });
    }
    void capture(std::uint32_t windowId, int width, int height, PictureDone done) override {
        main_.post([inner = inner_, home = &home_, windowId, width, height,
                    done = std::move(done)]() mutable {
            inner->capture(
                windowId, width, height, [home, done = std::move(done)](auto picture) mutable {
                    home->post([done = std::move(done), picture = std::move(picture)]() mutable {
                        done(std::move(picture));
                    });
                });
        });
    }

private:
    std::shared_ptr<platform::WindowPictures> inner_;
    Executor& main_;
    Executor& home_;
};

} // namespace korvu::call
