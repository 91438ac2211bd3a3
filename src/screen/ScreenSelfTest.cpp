#include "screen/ScreenSelfTest.h"

#include "core/Error.h"
#include "core/files/Files.h"
#include "core/files/TemporaryFolder.h"
#include "core/json/JsonEncoder.h"
#include "core/uuid/Uuid.h"
#include "screen/ScreenEventStore.h"
#include "screen/ScreenPipeline.h"
#include "screen/ScreenSampler.h"
#include "screen/ScreenStoreRegressions.h"
#include "screen/ScreenText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace korvu::screen {
namespace {

namespace fs = std::filesystem;

constexpr const char* fixtureErrorDomain = "ScreenSelfTest";

std::string format(const char* pattern, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, pattern, values...);
    return line;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}
std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    return v->get<std::int64_t>();
}
std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}
std::optional<std::string> text(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}
std::optional<std::vector<std::string>> texts(const nlohmann::json& object, const char* key) {
    const nlohmann::json* v = member(object, key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const nlohmann::json& e : *v) {
        if (!e.is_string())
            return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}
// The case objects of a golden section; none for any other shape.
std::vector<nlohmann::json> cases(const nlohmann::json& golden, const char* section) {
    const nlohmann::json* s = member(golden, section);
    const nlohmann::json* list = s ? member(*s, "cases") : nullptr;
    if (!list || !list->is_array())
        return {};
    for (const nlohmann::json& c : *list)
        if (!c.is_object())
            return {};
    return std::vector<nlohmann::json>(list->begin(), list->end());
}

// A sequence name is a folder of the fixture folder and of the output folder: one plain path
// component, never a way out of them.
bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string setText(const std::set<std::string>& entries) {
    return ScreenSelfTest::list(std::vector<std::string>(entries.begin(), entries.end()));
}

} // namespace

ScreenSelfTest::ScreenSelfTest(fs::path folder, Write write)
    : folder(std::move(folder)), write_(std::move(write)) {}

void ScreenSelfTest::out(const std::string& line) const {
    if (write_) {
        write_(line);
    } else {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
}

std::string ScreenSelfTest::quoted(const std::string& text) {
    return nlohmann::json(json::JsonEncoder::sanitizeUtf8(text)).dump();
}

std::string ScreenSelfTest::list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i ? ", " : "") + quoted(texts[i]);
    return out + "]";
}

std::pair<double, double> ScreenSelfTest::percentiles(std::vector<double> times) {
    if (times.empty())
        return {0, 0};
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    const std::size_t p95 = std::min(n - 1, std::size_t(double(n) * 0.95));
    return {std::round(times[n / 2]), std::round(times[p95])};
}

nlohmann::json ScreenSelfTest::json(const std::string& name) const {
    const std::string body = Files::readRegularFile(folder / name);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& error) {
        throw Error(fixtureErrorDomain, 1, name + " is not JSON: " + error.what());
    }
    if (!parsed.is_object())
        throw Error(fixtureErrorDomain, 2, name + " is not a JSON object");
    return parsed;
}

void ScreenSelfTest::checkGolden() {
    const nlohmann::json golden = json("normalise-golden.json");
    for (const nlohmann::json& c : cases(golden, "normalise")) {
        const std::string input = text(c, "input").value_or("");
        const std::string output = text(c, "output").value_or("");
        const std::string got = ScreenText::normalise(input);
        if (got != output)
            failures.push_back("normalise " + quoted(input) + ": expected " + quoted(output) +
                               ", got " + quoted(got));
    }
    for (const nlohmann::json& c : cases(golden, "stoplist")) {
        const std::string input = text(c, "input").value_or("");
        const bool dropped = boolean(c, "dropped").value_or(false);
        const bool got = ScreenText::isChrome(ScreenText::normalise(input), config);
        if (got != dropped)
            failures.push_back("stoplist " + quoted(input) + ": expected dropped=" +
                               (dropped ? "true" : "false") + ", got " + (got ? "true" : "false"));
    }
    if (const nlohmann::json* section = member(golden, "stoplist"))
        if (const std::optional<std::vector<std::string>> listed = texts(*section, "list")) {
            std::set<std::string> expected;
            for (const std::string& entry : *listed)
                expected.insert(ScreenText::dedupeKey(entry));
            std::set<std::string> missing, extra;
            for (const std::string& e : expected)
                if (!config.stoplist.contains(e))
                    missing.insert(e);
            for (const std::string& e : config.stoplist)
                if (!expected.contains(e))
                    extra.insert(e);
            if (!missing.empty() || !extra.empty())
                failures.push_back("stoplist table differs from the golden list: missing " +
                                   setText(missing) + ", extra " + setText(extra));
        }
    for (const nlohmann::json& c : cases(golden, "redact")) {
        const std::string input = text(c, "input").value_or("");
        const std::string output = text(c, "output").value_or("");
        const std::int64_t count = integer(c, "count").value_or(0);
        const ScreenText::Redaction got = ScreenText::redact(ScreenText::normalise(input));
        if (got.text != output || got.count != count)
            failures.push_back("redact " + quoted(input) + ": expected " + quoted(output) + " x" +
                               std::to_string(count) + ", got " + quoted(got.text) + " x" +
                               std::to_string(got.count));
    }
    for (const nlohmann::json& c : cases(golden, "dedupe")) {
        const std::vector<std::string> lines =
            texts(c, "lines").value_or(std::vector<std::string>{});
        const std::vector<std::string> kept = texts(c, "kept").value_or(std::vector<std::string>{});
        std::vector<std::string> got;
        std::set<std::string> seen;
        for (const std::string& line : lines) {
            const std::string normal = ScreenText::normalise(line);
            if (seen.insert(ScreenText::dedupeKey(normal)).second)
                got.push_back(normal);
        }
        if (got != kept)
            failures.push_back("dedupe: expected " + list(kept) + ", got " + list(got));
    }
}

std::vector<ScreenSelfTest::ShareCase> ScreenSelfTest::shareCases() {
    const auto rect = [](double x, double y, double w, double h) {
        return platform::Rect{{x, y}, {w, h}};
    };
    const platform::Rect meetFrame = rect(100, 80, 1200, 800);
    const WindowRecord meet{10, "com.google.Chrome", "Meet – abc-defg-hij", 0, meetFrame, true};
    const WindowRecord own{2, ownBundleId, "Korvu", 3, rect(1700, 500, 20, 60), true};
    const WindowRecord deck{30, "com.apple.iWork.Keynote", "Deck.key",
                            0,  rect(200, 100, 1000, 700), true};
    const WindowRecord screenBar{
        11, "com.google.Chrome",      "meet.google.com is sharing your screen.",
        8,  rect(600, 1050, 500, 40), true};
    const WindowRecord windowBar{
        12, "com.google.Chrome",      "meet.google.com is sharing a window.",
        8,  rect(600, 1050, 500, 40), true};
    const WindowRecord zoom{20, "us.zoom.xos", "Zoom Meeting", 0, rect(50, 50, 900, 600), true};
    const WindowRecord zoomOnDisplay{21, "us.zoom.xos", "", 20, rect(0, 0, 1728, 1117), true};
    const WindowRecord zoomOnDeck{22, "us.zoom.xos", "", 20, rect(199, 99, 1002, 702), true};
    const WindowRecord zoomToolbar{23, "us.zoom.xos",         "zoom share toolbar",
                                   20, rect(500, 0, 700, 44), true};
    const WindowRecord safariMeet{40, "com.apple.Safari", "Meet – abc-defg-hij",
                                  0,  meetFrame,          true};
    const WindowRecord badge{41, "com.apple.Safari", "Window", 0, rect(640, 84, 66, 20), true};
    WindowRecord presenting = meet;
    presenting.title = "Meet – abc-defg-hij (Dana is presenting)";
    WindowRecord offScreen = meet;
    offScreen.onScreen = false;
    const DisplayRecord one{1, rect(0, 0, 1728, 1117)};
    const DisplayRecord two{2, rect(1728, 0, 1920, 1080)};
    using V = ShareVerdict;
    using T = ShareTarget;
    return {
        {"nothing", {own}, {one}, V::none()},
        {"meeting window only", {meet, own}, {one}, V::meetingWindow(10)},
        {"chrome shares the only display", {meet, screenBar}, {one}, V::userSharing(T::display(1))},
        {"chrome shares a display among two",
         {meet, screenBar},
         {one, two},
         V::userSharing(T::ambiguous())},
        {"chrome shares a window", {meet, windowBar, deck}, {one}, V::userSharing(T::ambiguous())},
        {"zoom border on the display", {zoom, zoomOnDisplay}, {one}, V::userSharing(T::display(1))},
        {"zoom border on a window", {zoom, zoomOnDeck, deck}, {one}, V::userSharing(T::window(30))},
        {"zoom toolbar without a border",
         {zoom, zoomToolbar},
         {one},
         V::userSharing(T::ambiguous())},
        {"zoom meeting only", {zoom}, {one}, V::meetingWindow(20)},
        {"system picker badge on a window",
         {safariMeet, deck, badge},
         {one},
         V::userSharing(T::window(40))},
        {"meet title says someone presents", {presenting}, {one}, V::otherParticipantSharing(10)},
        {"off-screen meeting window", {offScreen}, {one}, V::none()},
    };
}

void ScreenSelfTest::checkShareCases() {
    for (const ShareCase& c : shareCases()) {
        const ShareVerdict got = ShareDetector::detect(c.windows, c.displays, ownBundleId, config);
        if (got != c.expected)
            failures.push_back("shareDetector " + c.name + ": expected " + c.expected.label() +
                               ", got " + got.label());
    }
}

std::vector<ScreenSelfTest::Row> ScreenSelfTest::checkSequences() {
    const nlohmann::json expected = json("expected.json");
    const nlohmann::json* sequences = member(expected, "sequences");
    if (!sequences || !sequences->is_object())
        throw Error(fixtureErrorDomain, 3, "expected.json holds no \"sequences\" object");
    for (const auto& [name, expectations] : sequences->items())
        if (!expectations.is_object())
            throw Error(fixtureErrorDomain, 3, "the expectations of " + name + " are no object");
    const char* outputVariable = std::getenv("KORVU_SCREEN_SELFTEST_OUTPUT");
    const std::optional<fs::path> output =
        outputVariable ? std::optional<fs::path>(outputVariable) : std::nullopt;
    const bool verbose = std::getenv("KORVU_SCREEN_SELFTEST_VERBOSE") != nullptr;
    const std::int64_t step = std::int64_t(config.sampleInterval * 1000);

    std::vector<std::string> names;
    for (const auto& item : sequences->items())
        names.push_back(item.key());
    std::sort(names.begin(), names.end());

    std::vector<Row> rows;
    for (const std::string& name : names) {
        if (!plainName(name)) {
            failures.push_back(quoted(name) + ": not a plain folder name, skipped");
            continue;
        }
        const nlohmann::json& expect = (*sequences)[name];
        std::vector<fs::path> frames;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder / name))
            if (entry.path().extension() == ".png")
                frames.push_back(entry.path());
        std::sort(frames.begin(), frames.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });

        std::optional<TemporaryFolder> temporary;
        fs::path storeFolder;
        if (output) {
            storeFolder = *output / name;
        } else {
            temporary.emplace("korvu-screen-selftest-");
            storeFolder = temporary->path() / name;
        }
        std::error_code ignored;
        fs::remove_all(storeFolder, ignored);
        fs::create_directories(storeFolder);

        auto store = std::make_shared<ScreenEventStore>(storeFolder, "fixture", config);
        ScreenPipeline pipeline(config, store, std::string("meet"));
        Row row;
        row.name = name;
        const auto fail = [&](const std::string& what) {
            failures.push_back(name + ": " + what);
            row.passed = false;
        };
        for (std::size_t i = 0; i < frames.size(); ++i) {
            std::optional<image::Image> picture = ScreenSampler::loadImage(frames[i]);
            if (!picture) {
                failures.push_back(name + ": " + frames[i].filename().string() +
                                   " could not be read");
                continue;
            }
            ++row.sampled;
            pipeline.submit(std::move(*picture), std::int64_t(i) * step);
            pipeline.drain();
        }
        const std::int64_t endMs = std::int64_t(frames.size()) * step;
        pipeline.stop(endMs);
        store->finish(endMs);
        const ScreenMetrics metrics = pipeline.metrics();
        const std::vector<ScreenEvent> events = pipeline.events();
        const std::vector<ScreenPipeline::FrameTrace> trace = pipeline.trace();
        for (std::int64_t i = 0; i < std::max<std::int64_t>(1, metrics.framesKept); ++i)
            ocrTimes.push_back(metrics.ocrMsP50);

        std::set<std::string> ids;
        std::vector<std::string> lines;
        bool anyLine = false, rawOnly = true, needsVision = false;
        for (const ScreenEvent& e : events) {
            ids.insert(e.id);
            lines.insert(lines.end(), e.lines.begin(), e.lines.end());
            anyLine = anyLine || !e.lines.empty();
            rawOnly = rawOnly && e.source == "image" && e.thumbnail;
            needsVision = needsVision || e.needsVision;
        }
        row.kept = metrics.framesKept;
        row.events = std::int64_t(ids.size());
        row.p50 = metrics.ocrMsP50;
        row.p95 = metrics.ocrMsP95;
        row.lines = metrics.linesAdded;
        row.redactions = metrics.redactions;

        const auto compare = [&](const char* key, std::int64_t actual) {
            if (const std::optional<std::int64_t> want = integer(expect, key);
                want && *want != actual)
                fail(std::string(key) + " " + std::to_string(actual) + ", expected " +
                     std::to_string(*want));
        };
        compare("sampled", metrics.framesSampled);
        compare("kept", metrics.framesKept);
        compare("events", row.events);
        if (const std::optional<std::vector<std::string>> want = texts(expect, "verdicts")) {
            std::vector<std::string> verdicts;
            for (const ScreenPipeline::FrameTrace& t : trace)
                verdicts.push_back(t.verdict);
            if (verdicts != *want)
                fail("verdicts " + list(verdicts) + ", expected " + list(*want));
        }
        if (const std::optional<std::int64_t> want = integer(expect, "minNewDistance")) {
            std::optional<std::int64_t> smallest;
            for (const ScreenPipeline::FrameTrace& t : trace)
                if (t.verdict == "new" && t.distance < 64)
                    smallest = std::min(smallest.value_or(t.distance), t.distance);
            if (smallest && *smallest < *want)
                fail("a new frame was only " + std::to_string(*smallest) +
                     " bits away, expected at least " + std::to_string(*want));
        }
        if (anyLine || !rawOnly)
            fail("capture must store only raw images");
        if (metrics.ocrMsP50 != 0 || metrics.ocrMsP95 != 0)
            fail("OCR must not run");
        const auto contains = [&](const std::string& wanted) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(wanted) != std::string::npos;
            });
        };
        for (const std::string& wanted :
             texts(expect, "mustContain").value_or(std::vector<std::string>{}))
            if (!contains(wanted))
                fail("no line contains " + quoted(wanted) + "; lines were " + list(lines));
        for (const std::string& unwanted :
             texts(expect, "mustNotContain").value_or(std::vector<std::string>{}))
            if (contains(unwanted))
                fail("a line contains " + quoted(unwanted));
        if (const std::optional<bool> want = boolean(expect, "needsVision");
            want && *want != needsVision)
            fail(std::string("needsVision ") + (needsVision ? "true" : "false") + ", expected " +
                 (*want ? "true" : "false"));
        compare("redactions", metrics.redactions);
        compare("thumbnails", metrics.thumbnails);
        if (metrics.droppedBehind != 0)
            fail("droppedBehind " + std::to_string(metrics.droppedBehind));
        if (metrics.ocrFailures != 0)
            fail("ocrFailures " + std::to_string(metrics.ocrFailures));
        rows.push_back(row);

        if (verbose) {
            std::string items;
            for (const ScreenPipeline::FrameTrace& t : trace)
                items += (items.empty() ? "" : " ") + t.verdict + "(" + std::to_string(t.distance) +
                         " bits, " + std::to_string(t.changedCells) + " cells)";
            out("--- " + name + ": " + items);
            for (const ScreenEvent& e : events) {
                std::string joined;
                for (const std::string& line : e.lines)
                    joined += (joined.empty() ? "" : " / ") + line;
                out("    [" + std::to_string(e.tStartMs / 1000) + "s to " +
                    std::to_string(e.tEndMs / 1000) + "s] " + joined);
            }
        }
    }
    return rows;
}

int ScreenSelfTest::run() {
    try {
        if (runStoreRegressions)
            checkStoreRegressions();
        checkGolden();
    } catch (const std::exception& error) {
        out(std::string("Screen self-test could not run: ") + error.what());
        return 1;
    }
    checkShareCases();
    std::vector<Row> rows;
    try {
        rows = checkSequences();
    } catch (const std::exception& error) {
        out(std::string("Screen self-test could not run: ") + error.what());
        return 1;
    }
    out(format("%-20s %8s %6s %7s %9s %9s %6s %10s %s", "sequence", "sampled", "kept", "events",
               "ocr p50", "ocr p95", "lines", "redactions", "result"));
    for (const Row& r : rows)
        out(format("%-20s %8lld %6lld %7lld %7.0f ms %7.0f ms %6lld %10lld %s", r.name.c_str(),
                   (long long)r.sampled, (long long)r.kept, (long long)r.events, r.p50, r.p95,
                   (long long)r.lines, (long long)r.redactions, r.passed ? "pass" : "FAIL"));
    for (const std::string& f : failures)
        out("FAIL " + f);
    const auto [p50, p95] = percentiles(ocrTimes);
    nlohmann::json summary = nlohmann::json::object();
    summary["screenSelfTest"] = failures.empty() ? "passed" : "failed";
    summary["sequences"] = rows.size();
    summary["failures"] = failures.size();
    summary["ocrMsP50"] = std::int64_t(p50);
    summary["ocrMsP95"] = std::int64_t(p95);
    nlohmann::json configSummary = nlohmann::json::object();
    for (const auto& [key, value] : config.summary()) {
        if (const auto* i = std::any_cast<std::int64_t>(&value))
            configSummary[key] = *i;
        else if (const auto* d = std::any_cast<double>(&value))
            configSummary[key] = *d;
        else if (const auto* f = std::any_cast<float>(&value))
            configSummary[key] = double(*f);
        else if (const auto* b = std::any_cast<bool>(&value))
            configSummary[key] = *b;
        else if (const auto* s = std::any_cast<std::string>(&value))
            configSummary[key] = *s;
    }
    summary["config"] = configSummary;
    out(json::JsonEncoder::encode(summary));
    return failures.empty() ? 0 : 1;
}

int runScreenSelfTest(const fs::path& folder) {
    ScreenSelfTest test(folder);
    const int status = test.run();
    return std::fflush(stdout) == 0 ? status : 1;
}

} // namespace korvu::screen
