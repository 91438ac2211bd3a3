#pragma once

#include "core/Error.h"
#include "platform/screenshot/Screenshotter.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace korvu::platform {

// Serves pictures from memory or from a folder of PNG files, for tests and the self-tests.
// Each capture takes the next scripted outcome (a failure or a delay) and then the next picture;
// the last picture is served again once the list runs out. Records every capture. A delay is
// slept on the capturing task's executor (virtual time on a ManualLoop) and is cut short by
// its cancellation.
class FakeScreenshotter final : public Screenshotter {
public:
    struct Capture {
        ContentFilter filter;
        ScreenshotConfiguration config;
    };
    // One capture's behaviour; the default answers at once with the next picture.
    struct Outcome {
        std::chrono::milliseconds delay{0};
        std::optional<Error> failure;
    };

    FakeScreenshotter() = default;
    explicit FakeScreenshotter(std::vector<image::Image> pictures);
    // The folder's ".png" files in name order; throws what decoding or listing throws.
    static std::vector<image::Image> loadFolder(const std::filesystem::path& folder);

    void setPictures(std::vector<image::Image> pictures);
    // Outcomes for the next captures, in order; later captures answer at once.
    void script(Outcome outcome);
    // Every capture waits this long unless its scripted outcome says otherwise.
    void setDelay(std::chrono::milliseconds delay);

    std::vector<Capture> captures() const;
    // Captures begun whose answer has not come yet.
    int inFlight() const;

    Task<image::Image> capture(ContentFilter filter, ScreenshotConfiguration config) override;

private:
    static Task<image::Image> answer(FakeScreenshotter* self, Outcome outcome);

    mutable std::mutex mutex_;
    std::vector<image::Image> pictures_;
    std::size_t next_ = 0;
    std::deque<Outcome> script_;
    std::chrono::milliseconds delay_{0};
    std::vector<Capture> captures_;
    int inFlight_ = 0;
};

} // namespace korvu::platform
