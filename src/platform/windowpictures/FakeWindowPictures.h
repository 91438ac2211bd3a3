#pragma once

#include "core/async/Executor.h"
#include "platform/windowpictures/WindowPictures.h"

#include <cstddef>
#include <deque>
#include <utility>

namespace korvu::platform {

// Keeps every request until the test answers it, so a test decides when (and whether) each
// completion arrives; answers go through the main executor like the real ones.
class FakeWindowPictures final : public WindowPictures {
public:
    struct Capture {
        std::uint32_t windowId = 0;
        int width = 0;
        int height = 0;
        PictureDone done;
    };

    bool permitted = true;
    std::deque<WindowsDone> lookups;
    std::deque<Capture> captures;
    std::size_t lookupsAsked = 0;
    std::size_t capturesAsked = 0;

    bool isPermitted() const override { return permitted; }
    void listWindows(WindowsDone done) override {
        ++lookupsAsked;
        lookups.push_back(std::move(done));
    }
    void capture(std::uint32_t windowId, int width, int height, PictureDone done) override {
        ++capturesAsked;
        captures.push_back({windowId, width, height, std::move(done)});
    }

    // Answers the oldest waiting request (posted to the main executor).
    void answerLookup(std::optional<std::vector<std::uint32_t>> windows) {
        WindowsDone done = std::move(lookups.front());
        lookups.pop_front();
        mainExecutor().post(
            [done = std::move(done), windows = std::move(windows)] { done(windows); });
    }
    void answerCapture(std::optional<image::Image> picture) {
        PictureDone done = std::move(captures.front().done);
        captures.pop_front();
        mainExecutor().post(
            [done = std::move(done), picture = std::move(picture)] { done(picture); });
    }
};

} // namespace korvu::platform
