/*
 * Turns periodic snapshots of windows and displays into lines of JSON. The coroutine run stops at
 * once without permission; otherwise it awaits the probe's sampler, passes each snapshot with the
 * executor's wall time to sampleLine, and sleeps before the next round. sampleLine keeps no state
 * between calls, so its text depends just on its arguments, the default ScreenConfig and the
 * detector.
 */
#include "screen/ShareSpike.h"

#include "core/async/Await.h"
#include "core/async/Executor.h"
#include "core/json/JsonEncoder.h"
#include "screen/IsoTime.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

namespace korvu::screen::ShareSpike {
namespace {

// System furniture that never carries sharing evidence worth showing.
const std::set<std::string>& hiddenOwners() {
    static const std::set<std::string> owners = {"com.apple.controlcenter", "com.apple.dock",
                                                 "com.apple.systemuiserver"};
    return owners;
}

} // namespace

std::string sampleLine(const Snapshot& snapshot, std::chrono::system_clock::time_point at,
                       const std::string& ownBundleId) {
    // One config serves both the matchesDisplay column and the detector, so the two work from the
    // same frame tolerance.
    const ScreenConfig config;
    nlohmann::json displays = nlohmann::json::array();
    for (const DisplayRecord& d : snapshot.displays)
        displays.push_back(d.id);
    nlohmann::json rows = nlohmann::json::array();
    for (const WindowRecord& w : snapshot.windows) {
        // Filters the printed rows only; the detector below still gets the full window list. An
        // untitled window is dropped on layer 0 but kept on other layers, so a nameless frame at
        // layer 20 is still printed.
        if (w.bundleId == ownBundleId || hiddenOwners().contains(w.bundleId) ||
            (w.title.empty() && w.layer == 0))
            continue;
        // Stays JSON null unless a display's frame matches; with several matches the first in
        // snapshot order wins.
        nlohmann::json matching = nullptr;
        for (const DisplayRecord& d : snapshot.displays)
            if (ShareDetector::framesMatch(w.frame, d.frame, config.shareSignals.frameTolerance)) {
                matching = d.id;
                break;
            }
        rows.push_back(
            {{"id", w.id},
             {"bundleId", json::JsonEncoder::outsideText(w.bundleId)},
             {"title", json::JsonEncoder::outsideText(w.title)},
             {"layer", w.layer},
             {"frame", {w.frame.minX(), w.frame.minY(), w.frame.width(), w.frame.height()}},
             {"onScreen", w.onScreen},
             {"matchesDisplay", matching}});
    }
    const ShareVerdict verdict =
        ShareDetector::detect(snapshot.windows, snapshot.displays, ownBundleId, config);
    const nlohmann::json line = {{"t", isoSecondsUtc(at)},
                                 {"verdict", verdict.label()},
                                 {"displays", displays},
                                 {"windows", rows}};
    std::string text = json::JsonEncoder::encode(line);
    // Slashes written escaped, as the probe's readers expect.
    std::string escaped;
    // JSON has slashes only inside strings, so escaping after encoding cannot break the syntax:
    // abc/def becomes abc\/def, which parses back to the same text.
    for (char c : text) {
        if (c == '/')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Task<int> run(Probe probe) {
    // The reference stays valid across suspensions because probe is a by-value parameter and lives
    // in the coroutine frame.
    const auto out = [&probe](const std::string& line) {
        if (probe.write) {
            probe.write(line);
        } else {
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
    };
    if (!probe.permitted) {
        out(permissionLine);
        co_return 2;
    }
    for (int i = 0; i < probe.samples; ++i) {
        std::optional<Snapshot> snapshot;
        try {
            Task<Snapshot> sampling = probe.sample();
            snapshot = co_await sampling;
        } catch (const Cancelled&) {
            // Caught ahead of the general handler, so cancellation ends the run instead of
            // counting as a missed sample.
            throw;
        } catch (const std::exception&) {
            snapshot.reset(); // this second passes without a line
        }
        if (snapshot) {
            Executor& here = co_await currentExecutor();
            out(sampleLine(*snapshot, here.clock().wallNow(), probe.ownBundleId));
        }
        // Also runs after a failed sample and after the last one, so three samples at 1000 ms put
        // the closing line at least three seconds after the start.
        co_await sleepFor(probe.interval);
    }
    out("{\"shareSpike\":\"done\"}");
    co_return 0;
}

} // namespace korvu::screen::ShareSpike
