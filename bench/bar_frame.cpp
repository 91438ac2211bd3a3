// One frame of the real bar while recording, as the desktop draws it: the kept picture of the
// panel brought up to date after the waveform's step (and, once a second, the clock's), folded
// to its handle and unfolded as a card, at one pixel a point. Prints
// {"foldedUsPerFrame":…,"openUsPerFrame":…,"foldedPixelsPerFrame":…,"openPixelsPerFrame":…}:
// medians over several batches of the time spent in the picture's update alone.

#include "Median.h"
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "bar/StandInDesktop.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/CairoRenderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace korvu;
using namespace korvu::platform;
using korvu::bar::CompanionBar;
using State = korvu::bar::CompanionState;

using korvu::bench::median;

namespace {

constexpr int framesPerBatch = 300;
constexpr int batches = 9;

struct Figures {
    double usPerFrame = 0;
    double pixelsPerFrame = 0;
};

Figures measure(bool open) {
    ManualLoop loop;
    loop.manualClock().setWallStart(std::chrono::system_clock::now());
    ScopedMainExecutor scopedLoop(loop);
    auto advance = [&loop](double s) {
        loop.advance(
            std::chrono::duration_cast<Executor::Duration>(std::chrono::duration<double>(s)));
    };
    auto bar = CompanionBar::make();
    if (open)
        bar->preview(State::recording(bar::barNow()));
    else
        bar->previewFolded(State::recording(bar::barNow()));
    advance(2); // past the look's own motion, the waveforms running
    const Rect frame = bar->panel->frame();
    const int w = static_cast<int>(std::ceil(frame.width()));
    const int h = static_cast<int>(std::ceil(frame.height()));
    RetainedPicture picture(std::make_shared<CairoRenderer>());
    picture.update(*bar->panel->contentView(), bar->panel->backgroundColor(), 1, w, h);

    std::vector<double> perFrame;
    double pixels = 0;
    for (int b = 0; b < batches; ++b) {
        std::chrono::steady_clock::duration spent{};
        for (int i = 0; i < framesPerBatch; ++i) {
            advance(0.1); // one frame of the waveform clock
            const auto start = std::chrono::steady_clock::now();
            const PixelRect changed =
                picture.update(*bar->panel->contentView(), bar->panel->backgroundColor(), 1, w, h);
            spent += std::chrono::steady_clock::now() - start;
            pixels += static_cast<double>(changed.width) * changed.height;
        }
        perFrame.push_back(std::chrono::duration<double, std::micro>(spent).count() /
                           framesPerBatch);
    }
    std::fprintf(stderr, "%s: panel %dx%d\n", open ? "open" : "folded", w, h);
    return {median(perFrame), pixels / (batches * framesPerBatch)};
}

} // namespace

int main() {
    std::function<void()> restore = bar::EdgeStore::useTemporaryEdgeStore();
    ScopedDesktop scopedDesktop(std::make_shared<bar::StandInDesktop>(false));
    const Figures folded = measure(false);
    const Figures open = measure(true);
    restore();
    std::printf("{\"foldedUsPerFrame\":%.1f,\"openUsPerFrame\":%.1f,\"foldedPixelsPerFrame\":%.0f,"
                "\"openPixelsPerFrame\":%.0f}\n",
                folded.usPerFrame, open.usPerFrame, folded.pixelsPerFrame, open.pixelsPerFrame);
    return 0;
}
