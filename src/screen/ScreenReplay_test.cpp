#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonEncoder.h"
#include "screen/ScreenEvent.h"
#include "screen/ScreenEventStore.h"
#include "screen/ScreenReplay.h"
#include "screen/testing/ScreenPictures.h"

#include <gtest/gtest.h>

namespace korvu::screen {
namespace {

namespace fs = std::filesystem;

struct Recording {
    TemporaryFolder folder{"korvu-replay-"};
    std::vector<std::string> lines;
    std::vector<std::string> out;

    static std::string id(int n) {
        char text[64];
        std::snprintf(text, sizeof text, "screen:%08x-d9cb-469f-a165-70867728950e", n);
        return text;
    }
    void event(const std::string& id, std::int64_t sequence, std::int64_t tStartMs,
               bool thumbnail = true) {
        ScreenEvent e;
        e.id = id;
        e.meetingId = "M-1";
        e.sequence = sequence;
        e.tStartMs = tStartMs;
        e.tEndMs = tStartMs + 5000;
        e.hash = "00ff00ff00ff00ff";
        e.thumbnail = thumbnail;
        lines.push_back(json::JsonEncoder::encode(e.json()));
    }
    void picture(const std::string& id, const image::Image& picture) {
        fs::create_directories(folder.path() / "thumbs");
        ScreenEventStore::writeJPEG(picture, 1280, 0.72, folder.path() / "thumbs" / (id + ".jpg"));
    }
    int replay() {
        std::string text;
        for (const std::string& l : lines)
            text += l + "\n";
        Files::writeAtomically(folder.path() / "screen-events.jsonl", text);
        return ScreenReplay::run(folder.path(), [this](const std::string& l) { out.push_back(l); });
    }
};

const std::string summary0 = R"({"events":0,"ocrRun":false,"screenReplay":"done","thumbnails":0})";

image::Image halves(bool darkTop) {
    std::vector<double> greys(32 * 18, darkTop ? 230 : 20);
    for (int i = 0; i < 32 * 18; ++i)
        if ((i % 32 < 16) == darkTop)
            greys[i] = darkTop ? 20 : 230;
    return testing::cellPicture(32, 18, greys, 8);
}

TEST(ScreenReplay, AnEmptyLogGivesTheHeaderAndTheSummary) {
    Recording r;
    EXPECT_EQ(r.replay(), 0);
    EXPECT_EQ(r.out, (std::vector<std::string>{"event start verdict", summary0}));
}

TEST(ScreenReplay, AMissingLogIsOneLineAndStatusOne) {
    TemporaryFolder folder("korvu-replay-\"quoted\"-");
    std::vector<std::string> out;
    EXPECT_EQ(ScreenReplay::run(folder.path(), [&](const std::string& l) { out.push_back(l); }), 1);
    ASSERT_EQ(out.size(), 1u);
    const std::string path = (folder.path() / "screen-events.jsonl").string();
    std::string quoted;
    for (char c : path)
        quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_EQ(out[0], "{\"screenReplay\":\"missing\",\"path\":\"" + quoted + "\"}");
}

TEST(ScreenReplay, TheLatestLineOfEachEventIsClassifiedInTimeOrder) {
    for (const bool laterFirst : {false, true}) {
        SCOPED_TRACE(laterFirst ? "sequence 5 first" : "sequence 3 first");
        Recording r;
        const std::string a = Recording::id(1), b = Recording::id(2), c = Recording::id(3),
                          d = Recording::id(4);
        // Event a: its sequence 5 line starts it at 20 s with a thumbnail; sequence 3 said 0 s
        // and none.
        if (laterFirst)
            r.event(a, 5, 20000);
        r.event(a, 3, 0, false);
        if (!laterFirst)
            r.event(a, 5, 20000);
        r.event(b, 1, 5000);
        r.lines.push_back("{not json");
        r.lines.push_back(R"({"id":"screen:x"})");
        r.event(c, 2, 10000, false);     // no thumbnail: counted, no line
        r.event(d, 4, 15000);            // its picture is missing
        r.event("../outside", 6, 25000); // names a picture outside "thumbs"
        r.picture(a, halves(true));
        r.picture(b, halves(true));
        ScreenEventStore::writeJPEG(halves(false), 1280, 0.72, r.folder.path() / "outside.jpg");
        EXPECT_EQ(r.replay(), 0);
        EXPECT_EQ(r.out, (std::vector<std::string>{
                             "event start verdict",
                             b.substr(0, 22) + " 5s new(64)",
                             d + " thumbnail missing",
                             a.substr(0, 22) + " 20s same",
                             "../outside thumbnail missing",
                             R"({"events":5,"ocrRun":false,"screenReplay":"done","thumbnails":2})",
                         }));
    }
}

} // namespace
} // namespace korvu::screen
