#include "screen/ScreenReplay.h"

#include "core/files/Files.h"
#include "core/json/JsonEncoder.h"
#include "screen/ContentRectDetector.h"
#include "screen/FrameClassifier.h"
#include "screen/FrameHasher.h"
#include "screen/ScreenConfig.h"
#include "screen/ScreenEvent.h"
#include "screen/ScreenEventStore.h"
#include "screen/ScreenSampler.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace korvu::screen::ScreenReplay {

int run(const std::filesystem::path& directory, const Write& write) {
    const auto out = [&write](const std::string& line) {
        if (write) {
            write(line);
        } else {
            std::fputs(line.c_str(), stdout);
            std::fputc('\n', stdout);
        }
    };
    const std::filesystem::path file = directory / ScreenEventStore::eventsFileName;
    std::string body;
    try {
        body = Files::readRegularFile(file);
    } catch (const std::exception&) {
        out("{\"screenReplay\":\"missing\",\"path\":" +
            nlohmann::json(json::JsonEncoder::sanitizeUtf8(file.string())).dump() + "}");
        return 1;
    }

    std::map<std::string, ScreenEvent> kept;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        try {
            ScreenEvent event = ScreenEvent::decode(nlohmann::json::parse(line));
            const auto found = kept.find(event.id);
            if (found == kept.end())
                kept.emplace(event.id, std::move(event));
            else if (event.sequence >= found->second.sequence)
                found->second = std::move(event);
        } catch (const std::exception&) {
            // a line that does not decode is passed over
        }
    }
    std::vector<ScreenEvent> events;
    for (auto& [id, event] : kept)
        events.push_back(std::move(event));
    std::stable_sort(events.begin(), events.end(), [](const ScreenEvent& a, const ScreenEvent& b) {
        return a.tStartMs != b.tStartMs ? a.tStartMs < b.tStartMs : a.sequence < b.sequence;
    });

    const ScreenConfig config;
    FrameClassifier classifier(config);
    std::int64_t thumbnails = 0;
    out("event start verdict");
    for (const ScreenEvent& event : events) {
        if (!event.thumbnail)
            continue;
        // Only ids of the store's own form name a picture file.
        std::optional<image::Image> picture;
        if (ScreenEvent::isValidId(event.id))
            picture = ScreenSampler::loadImage(directory / ScreenEventStore::thumbnailsFolder /
                                               (event.id + ".jpg"));
        if (!picture) {
            out(event.id + " thumbnail missing");
            continue;
        }
        ++thumbnails;
        const FrameSignature signature{FrameHasher::hash(*picture),
                                       ContentRectDetector::cellMeans(*picture,
                                                                      int(config.gridColumns),
                                                                      int(config.gridRows))};
        const FrameClassifier::Verdict verdict = classifier.classify(signature);
        std::string said = verdict.kind == FrameClassifier::Verdict::Kind::newFrame
                               ? "new(" + std::to_string(verdict.distance) + ")"
                           : verdict.kind == FrameClassifier::Verdict::Kind::same ? "same"
                                                                                  : "pending";
        out(event.id.substr(0, 22) + " " + std::to_string(event.tStartMs / 1000) + "s " + said);
    }
    nlohmann::json summary = nlohmann::json::object();
    summary["events"] = events.size();
    summary["ocrRun"] = false;
    summary["screenReplay"] = "done";
    summary["thumbnails"] = thumbnails;
    out(json::JsonEncoder::encode(summary));
    return 0;
}

} // namespace korvu::screen::ScreenReplay
