/*
 * Feeds two event stores a fixed series of synthetic pictures and stops at the first expectation
 * that fails. The first store is checked for when a picture opens an event, the second for the
 * limit on requested descriptions. Each step relies on the events opened before it, so neither the
 * order nor the times can be changed in isolation. The temporary folder is removed on every path
 * before a failure ends the process or an exception travels on.
 */
#include "screen/ScreenStoreRegressions.h"

#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/image/Image.h"
#include "core/uuid/Uuid.h"
#include "screen/FrameHasher.h"
#include "screen/ScreenEventStore.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace korvu::screen {

namespace {

// White, with a square of grey 0.2 whose corner sits 20 pixels from the left and bottom edges.
image::Image synthetic(int side) {
    // The square must fit above its 20 pixel margin, so side can be at most 340, where its top
    // edge is at 360 - 20 - 340 = 0. A side of 0 gives the plain white picture.
    constexpr int width = 640, height = 360;
    image::Canvas canvas(width, height, {255, 255, 255, 255});
    if (side > 0)
        canvas.fill({20, height - 20 - side, side, side}, {51, 51, 51, 255});
    return std::move(canvas).image();
}

// The first expectation that failed, or none.
std::optional<std::string> run(const std::filesystem::path& folder,
                               const StoreRegressionOptions& options) {
    ScreenConfig mainConfig;
    // The steps below open three events with thumbnails and then expect none, so they are written
    // for a cap of 3.
    mainConfig.thumbnailCap = options.thumbnailCap;
    ScreenEventStore store(folder, "synthetic", mainConfig);
    const auto record = [&store](std::int64_t tMs, int side) {
        const image::Image picture = synthetic(side);
        return store.record({FrameHasher::hash(picture), tMs, picture});
    };

    const std::optional<ScreenEvent> first = record(0, 0);
    if (!first || !first->thumbnail)
        return "the first picture opens an event with a thumbnail";
    // A square of side 30 covers 900 of 230400 pixels, about 0.4 %, while side 240 in the next
    // step covers 25 %.
    if (record(5000, 30))
        return "a small change opens no event";
    const std::optional<ScreenEvent> second = record(9999, 240);
    if (!second || !second->thumbnail)
        return "a large change opens an event with a thumbnail";
    if (first->source != "image" || !first->lines.empty() || first->needsVision)
        return "an event of the main store is an image event without lines or description";
    if (record(10000, 240))
        return "the same picture again opens no event";
    const std::optional<ScreenEvent> third = record(15000, 340);
    if (!third || !third->thumbnail)
        return "the third change opens the third thumbnail's event";
    // Plain white differs greatly from the 340 square before it, so only the used-up cap can hold
    // this event back.
    if (record(20000, 0))
        return "no event opens once the thumbnail cap is reached";

    // Sets its own thumbnail cap, so the outcome does not depend on the options. With a candidate
    // cap of 1 the second event is already past the limit.
    ScreenConfig visionConfig = mainConfig;
    visionConfig.thumbnailCap = 3;
    visionConfig.candidateCap = 1;
    visionConfig.describeDiagrams = true;
    ScreenEventStore vision(folder / "vision", "vision", visionConfig);
    // The hashes 0 and 1 are given by hand here instead of being computed from the pictures.
    const std::optional<ScreenEvent> described = vision.record({0, 0, synthetic(0)});
    if (!described || !described->needsVision || vision.metrics().candidates != 1)
        return "the first vision event asks for a description";
    const std::optional<ScreenEvent> capped = vision.record({1, 10000, synthetic(240)});
    if (!capped || capped->needsVision || !capped->thumbnail || vision.metrics().candidates != 1)
        return "past the candidate cap an event keeps its thumbnail but asks for no description";

    vision.finish(20000);
    store.finish(25000);
    return std::nullopt;
}

} // namespace

void checkStoreRegressions(const StoreRegressionOptions& options) {
    const std::filesystem::path root = options.temporaryRoot.empty()
                                           ? TemporaryFolder::systemTemporaryDirectory()
                                           : options.temporaryRoot;
    // The random part gives each run a folder of its own, even when several share one root.
    const std::filesystem::path folder =
        root / ("korvu-screen-regression-" + Uuid::random().lowercased());
    const auto removeFolder = [&folder] {
        try {
            Files::removeAll(folder);
        } catch (const std::exception&) {
            // Left for the system's clean-up of its temporary folder.
        }
    };
    std::optional<std::string> failure;
    try {
        // Both stores are locals of run, so they are destroyed before the folder is removed.
        failure = run(folder, options);
    } catch (...) {
        removeFolder();
        throw;
    }
    // Has to come before std::exit, which does not run the destructors of local objects.
    removeFolder();
    if (failure) {
        std::fprintf(stderr, "screen store regression failed: %s\n", failure->c_str());
        std::fflush(stderr);
        std::exit(1);
    }
}

} // namespace korvu::screen
