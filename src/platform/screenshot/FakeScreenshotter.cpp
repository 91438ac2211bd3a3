/*
 * Answers screenshot requests from a list of pictures, in two stages. capture() is an ordinary
 * function, so the call is recorded, its outcome chosen and the in-flight count raised before the
 * returned task is awaited. answer() is the coroutine that then waits, throws or picks the
 * picture. One mutex guards all the shared state, and it is not held during the wait, so other
 * calls can go on meanwhile.
 */
#include "platform/screenshot/FakeScreenshotter.h"

#include "core/async/Await.h"
#include "core/files/Files.h"
#include "core/image/ImageCodec.h"

#include <algorithm>

namespace korvu::platform {

FakeScreenshotter::FakeScreenshotter(std::vector<image::Image> pictures)
    : pictures_(std::move(pictures)) {}

std::vector<image::Image> FakeScreenshotter::loadFolder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".png" && Files::isRegularFile(entry.path()))
            files.push_back(entry.path());
    // Directory iteration has no set order. Sorting compares names as text, so 10.png comes before
    // 2.png.
    std::sort(files.begin(), files.end());
    std::vector<image::Image> pictures;
    for (const auto& file : files)
        pictures.push_back(image::ImageCodec::decodeFile(file));
    return pictures;
}

void FakeScreenshotter::setPictures(std::vector<image::Image> pictures) {
    std::lock_guard guard(mutex_);
    pictures_ = std::move(pictures);
    next_ = 0;
}

void FakeScreenshotter::script(Outcome outcome) {
    std::lock_guard guard(mutex_);
    script_.push_back(std::move(outcome));
}

void FakeScreenshotter::setDelay(std::chrono::milliseconds delay) {
    std::lock_guard guard(mutex_);
    delay_ = delay;
}

std::vector<FakeScreenshotter::Capture> FakeScreenshotter::captures() const {
    std::lock_guard guard(mutex_);
    return captures_;
}

int FakeScreenshotter::inFlight() const {
    std::lock_guard guard(mutex_);
    return inFlight_;
}

Task<image::Image> FakeScreenshotter::capture(ContentFilter filter,
                                              ScreenshotConfiguration config) {
    Outcome outcome;
    {
        std::lock_guard guard(mutex_);
        captures_.push_back({filter, config});
        outcome.delay = delay_;
        // A scripted outcome replaces the default as a whole: after setDelay(50 ms), a scripted
        // failure with no delay of its own fails at once.
        if (!script_.empty()) {
            outcome = std::move(script_.front());
            script_.pop_front();
        }
        ++inFlight_;
    }
    return answer(this, std::move(outcome));
}

Task<image::Image> FakeScreenshotter::answer(FakeScreenshotter* self, Outcome outcome) {
    // Counting down in a destructor covers a served picture, a thrown failure and a wait that ends
    // in an exception alike.
    struct Landed {
        FakeScreenshotter* self;
        ~Landed() {
            std::lock_guard guard(self->mutex_);
            --self->inFlight_;
        }
    } landed{self};
    if (outcome.delay > std::chrono::milliseconds::zero())
        co_await sleepFor(outcome.delay);
    if (outcome.failure)
        throw *outcome.failure;
    // Declared after `landed`, so it is released first; the destructor of `landed` locks the same
    // non-recursive mutex.
    std::lock_guard guard(self->mutex_);
    if (self->pictures_.empty())
        throw Error(errorDomain, notPermitted, "the fake has no picture to serve");
    // With two pictures next_ runs 0, 1, 2 and the index 0, 1, 1. The check for an empty list
    // keeps size() - 1 from wrapping around.
    const image::Image picture = self->pictures_[std::min(self->next_, self->pictures_.size() - 1)];
    ++self->next_;
    co_return picture;
}

} // namespace korvu::platform
