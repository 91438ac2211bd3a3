/*
 * Probes a meeting window in three ways: run() dumps its accessibility tree and picture into a
 * folder, read() prints samples from a live reader, and pixels() replays the ring test on the
 * dumped files. The two live probes check access, pick a window, then send their tree work to the
 * port's read executor and await each piece before starting the next. dump() names each node by a
 * dotted path, and pixels() rebuilds parent and child relations from those paths alone, so both
 * must keep to the same form.
 */
#include "call/CallProbe.h"

#include "call/AXReader.h"
#include "call/CallReaders.h"
#include "call/MeetPixels.h"
#include "call/MeetSelectors.h"
#include "core/async/Await.h"
#include "core/files/Files.h"
#include "core/image/ImageCodec.h"
#include "core/text/Regex.h"
#include "core/text/Text.h"
#include "meetings/MeetingDetector.h"
#include "platform/accessibility/AccessibilityReads.h"
#include "platform/permissions/Permissions.h"
#include "platform/windows/OnScreenWindows.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <glib.h>
#include <unordered_map>

namespace korvu::call::CallProbe {
namespace {

namespace S = MeetSelectors;
using meetings::MeetingDetector::meetingBrowserBundleIds;
using nlohmann::json;

// Awaits a picture of the window-picture port; resumes on the awaiting task's executor.
class PictureAwaiter {
public:
    PictureAwaiter(platform::WindowPictures& pictures, std::uint32_t id, int width, int height)
        : pictures_(pictures), id_(id), width_(width), height_(height) {}
    // Not ready at first, so the awaiting task suspends for each capture and the result arrives
    // through the callback.
    bool await_ready() const noexcept { return false; }
    template <detail::OurPromise P> void await_suspend(std::coroutine_handle<P> caller) {
        detail::TaskContext& context = detail::contextOf(caller);
        // The executor is taken from the caller before the capture starts, because the callback
        // may run elsewhere and needs to know where the task belongs.
        Executor* back = context.executor;
        detail::Resumer resumer{context.self.lock(), caller};
        pictures_.capture(id_, width_, height_,
                          [this, back, resumer](std::optional<image::Image> picture) {
                              // The result must be stored before the resumer is posted: once
                              // posted, the task may run at once and read it in await_resume().
                              // Writing through `this` works because the awaiter is a local of the
                              // suspended coroutine.
                              result_ = std::move(picture);
                              back->post(resumer);
                          });
    }
    std::optional<image::Image> await_resume() { return std::move(result_); }

private:
    platform::WindowPictures& pictures_;
    std::uint32_t id_;
    int width_;
    int height_;
    std::optional<image::Image> result_;
};

std::string cut(const std::string& text) {
    // Length is counted in characters, not bytes. A text of exactly 200 is returned unchanged; a
    // longer one keeps its first 200 and gains the ellipsis, so the result can be one character
    // over valueLimit.
    if (Text::characterCount(text) <= valueLimit)
        return text;
    return Text::prefix(text, valueLimit) + "…";
}

std::string numberText(double value) {
    char buffer[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 3.0 becomes "3" and 0.5 becomes "0.5". That form needs at most 24
    // characters, so the buffer cannot run out and the error code is not looked at.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Compact or pretty JSON. Texts from other applications may hold bytes that are not UTF-8;
// they are written as U+FFFD rather than losing the whole record.
std::optional<std::string> serialised(const json& value, int indent = -1) {
    try {
        // An indent of -1 gives one compact line, which the printed records need; run() passes 2
        // for tree.json. The `false` leaves non-ASCII characters as they are instead of escaping
        // them.
        return value.dump(indent, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

bool written(const std::filesystem::path& path, std::string_view data) {
    try {
        // A failed write becomes false rather than an exception, so run() can leave that file out
        // of its list and still go on to the remaining steps.
        Files::writeAtomically(path, data, Files::privateFileMode);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::filesystem::path userDownloads() {
    // GLib answers null when the desktop has no download directory configured, hence the fallback.
    // The string belongs to GLib; the returned path holds its own copy.
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::filesystem::path destination(const std::optional<std::string>& folder,
                                  const std::filesystem::path& downloads,
                                  std::chrono::system_clock::time_point now) {
    // An empty folder text counts as no folder. A given folder is returned as it stands, even if
    // relative; run() makes it absolute.
    if (folder && !folder->empty())
        return *folder;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    // The finished name takes 26 characters plus the terminator, so it fits. Its resolution is one
    // second: two probes started within the same second get the same folder name.
    char name[40];
    std::strftime(name, sizeof name, "call-probe-%Y%m%d-%H%M%S", &local);
    return downloads / name;
}

json dump(platform::AccessibilityElements& ax, const platform::AXElement& window) {
    struct Entry {
        platform::AXElement element;
        int depth;
        std::string path;
    };
    json nodes = json::array();
    // An explicit stack replaces recursion. The window is path "0", its third child "0.2", and
    // that child's first child "0.2.0"; the number of dots in a path therefore equals the node's
    // depth.
    std::vector<Entry> stack{{window, 0, "0"}};
    while (!stack.empty()) {
        Entry entry = std::move(stack.back());
        stack.pop_back();
        // Checked before the node is read, so at most nodeLimit records come out and entries still
        // on the stack are dropped.
        if (nodes.size() >= nodeLimit)
            break;
        // At depthLimit the children are not asked for, so such a node is recorded with "children"
        // 0 whether or not the application has more below it.
        const std::vector<platform::AXElement> children =
            entry.depth >= depthLimit ? std::vector<platform::AXElement>{}
                                      : AXReader::children(ax, entry.element);
        json record = {{"depth", entry.depth}, {"path", entry.path}, {"children", children.size()}};
        static constexpr std::pair<const char*, const char*> texts[] = {
            {"role", "AXRole"},
            {"subrole", "AXSubrole"},
            {"title", "AXTitle"},
            {"description", "AXDescription"},
            {"identifier", "AXIdentifier"}};
        for (const auto& [key, attribute] : texts)
            if (auto text = AXReader::string(ax, entry.element, attribute))
                record[key] = cut(*text);
        // AXValue may hold different types. Texts are cut and numbers written as text, so "value"
        // is a string whenever present; other types leave the key out.
        if (auto value = ax.attribute(entry.element, "AXValue")) {
            if (const auto* text = std::get_if<std::string>(&*value))
                record["value"] = cut(*text);
            else if (const auto* number = std::get_if<double>(&*value))
                record["value"] = numberText(*number);
        }
        if (auto frame = AXReader::frame(ax, entry.element))
            record["frame"] = {{"x", frame->minX()},
                               {"y", frame->minY()},
                               {"width", frame->width()},
                               {"height", frame->height()}};
        nodes.push_back(std::move(record));
        // Children are pushed last to first, so that child 0 is popped next and its whole subtree
        // is recorded before child 1. This keeps the records in document order, while `i` stays
        // the child's real index in the path.
        for (std::size_t i = children.size(); i-- > 0;)
            stack.push_back({children[i], entry.depth + 1, entry.path + "." + std::to_string(i)});
    }
    return nodes;
}

Task<int> run(Ports ports, std::optional<std::string> folder, bool anyWindow, Print print) {
    // Listing windows needs the display, so this comes first. Each early end in run() prints one
    // line and still answers 0.
    if (!ports.permissions.screenCapturePreflight()) {
        print(noDisplayLine);
        co_return 0;
    }
    std::vector<platform::OnScreenWindow> windows;
    try {
        windows = co_await ports.windows.onScreenWindows();
    } catch (const std::exception&) {
        print("The window list could not be read. Nothing was probed.");
        co_return 0;
    }
    // Points into `windows`, which must stay unchanged until the entry is copied below.
    const platform::OnScreenWindow* chosen = nullptr;
    for (const platform::OnScreenWindow& window : windows) {
        if (!window.owner || !window.title || window.title->empty())
            continue;
        const std::string& owner = *window.owner;
        // The owner must be a known browser or Zoom even with anyWindow; that flag lifts just the
        // meeting title test that follows. The first match in list order wins.
        if (!meetingBrowserBundleIds().contains(owner) &&
            owner != meetings::MeetingDetector::zoomBundleId)
            continue;
        if (!anyWindow && !meetings::MeetingDetector::isMeetingWindow(owner, *window.title))
            continue;
        chosen = &window;
        break;
    }
    if (!chosen) {
        print(anyWindow ? "No browser window is on screen. Open the meeting page and run "
                          "--call-probe-any again."
                        : "No meeting window is on screen. Join the call in a browser and run "
                          "--call-probe again.");
        co_return 0;
    }
    platform::AccessibilityElements& ax = ports.readers.accessibility;
    if (!ax.isProcessTrusted()) {
        print(noAccessibilityLine);
        co_return 0;
    }
    // The loop accepted only windows with an owner and a non-empty title, so reading both here is
    // valid.
    const platform::OnScreenWindow window = *chosen;
    const std::string title = window.title.value_or("");
    const std::string bundleId = *window.owner;
    // Made absolute so that the folder named in the summary can be found whatever directory the
    // probe was started from.
    const std::filesystem::path place = std::filesystem::absolute(
        destination(folder, ports.downloads, ports.readers.clock.wallNow()));
    try {
        Files::createPrivateDirectory(place);
    } catch (const std::exception& error) {
        print("The probe folder could not be created at " + place.string() + ": " + error.what());
        co_return 0;
    }

    // Every read is made where the port reads.
    Executor* const home = ax.readExecutor();
    const platform::AXElement application = ax.application(window.pid);
    // The switch is applied before the dump and undone after the picture. The lambdas hold
    // `browser` by reference, which works because each task is awaited while this local is alive.
    BrowserSwitch browser(ax, application, bundleId);
    auto applying = [&browser] { browser.apply(); };
    Task<void> applied = platform::readThrough(home, std::move(applying));
    co_await applied;
    // When the browser takes the switch, the dump waits 1.5 seconds after apply(); for others
    // there is nothing to wait for.
    if (browser.switches()) {
        try {
            co_await sleepFor(std::chrono::milliseconds(1500));
        } catch (const Cancelled&) {
            // An interrupted pause counts as finished.
        }
    }
    auto dumping = [&ax, application, title] {
        const std::optional<platform::AXElement> element = AXReader::window(ax, application, title);
        // If no element matches the window's title, the dump is an empty array. The probe goes on:
        // tree.json then holds an empty list and the summary reports 0 nodes.
        return element ? dump(ax, *element) : json::array();
    };
    Task<json> dumped = platform::readThrough(home, std::move(dumping));
    const json nodes = co_await dumped;
    json files = json::array();
    // A file is listed only once it has been written, so "files" in the summary tells what the
    // folder really got from this run.
    if (auto text = serialised(nodes, 2); text && written(place / "tree.json", *text))
        files.push_back("tree.json");

    // One pixel per point, the fraction dropped.
    const auto wholePixels = [](double points) {
        // 1279.8 points become 1279 pixels. Non-finite sizes must be caught first, since clamp
        // would let NaN through and converting NaN to int is undefined. Negative sizes become 0,
        // which skips the capture below.
        return std::isfinite(points) ? static_cast<int>(std::clamp(points, 0.0, 32768.0)) : 0;
    };
    const int width = wholePixels(window.bounds.width());
    const int height = wholePixels(window.bounds.height());
    std::optional<image::Image> picture;
    if (width > 0 && height > 0 && ports.readers.pictures.isPermitted()) {
        PictureAwaiter capture(ports.readers.pictures, window.id, width, height);
        picture = co_await capture;
    }
    if (picture) {
        // Stays empty when encoding throws, and the check below then skips window.png without
        // ending the probe.
        std::string png;
        try {
            png = image::ImageCodec::encodePNG(*picture);
        } catch (const std::exception&) {
        }
        if (!png.empty() && written(place / "window.png", png))
            files.push_back("window.png");
    }
    // Read before undo() runs, so the summary tells how the switch stood while the tree was
    // dumped, whatever undoing changes.
    const bool switched = browser.applied();
    auto undoing = [&browser] { browser.undo(); };
    Task<void> undone = platform::readThrough(home, std::move(undoing));
    co_await undone;

    // "page" and "chromiumSwitchWas" start as null and are filled in below when known, so readers
    // of the summary find the same keys each time.
    json summary = {{"callProbe", "done"},
                    {"bundleId", bundleId},
                    {"title", title},
                    {"page", nullptr},
                    {"pid", window.pid},
                    {"chromiumSwitch", switched},
                    {"chromiumSwitchError", browser.errorCode()},
                    {"chromiumSwitchWas", nullptr},
                    {"nodes", nodes.size()},
                    {"files", files},
                    {"folder", place.string()}};
    if (auto page = meetings::MeetingDetector::page(title))
        summary["page"] = *page;
    if (browser.isChromium() && browser.previous())
        summary["chromiumSwitchWas"] = *browser.previous();
    // The summary is printed even if summary.json cannot be written, and that file is not named in
    // "files".
    if (auto text = serialised(summary)) {
        (void)written(place / "summary.json", *text);
        print(*text);
    }
    co_return 0;
}

std::string jsonString(std::string_view text) {
    // The text is wrapped in a one-element array and the two brackets are cut off again: a"b is
    // dumped as ["a\"b"] and returned as "a\"b", with its quotes. If dumping fails, the result is
    // an empty JSON string, so the surrounding line stays valid.
    auto dumped = serialised(json::array({std::string(text)}));
    if (!dumped)
        return "\"\"";
    return dumped->substr(1, dumped->size() - 2);
}

json sampleObject(const CallSample& sample) {
    // An unread roster and an empty one both print as []; "rosterRead" tells them apart, false for
    // the first and true for the second.
    json roster = json::array();
    if (sample.roster)
        for (const CallPerson& person : *sample.roster)
            roster.push_back({{"name", person.name}, {"self", person.isSelf}});
    json object = {{"status", std::string(rawValue(sample.status))},
                   {"roster", roster},
                   {"rosterRead", sample.roster.has_value()},
                   {"speaking", nullptr},
                   {"speakingSource", nullptr},
                   {"caption", nullptr},
                   {"sources", sample.sources}};
    if (sample.speaking)
        object["speaking"] = *sample.speaking;
    if (sample.speakingSource)
        object["speakingSource"] = *sample.speakingSource;
    if (sample.caption)
        object["caption"] = *sample.caption;
    return object;
}

Task<int> read(Ports ports, double seconds, Print print) {
    // Both needs are tested together and share one message, unlike run(), which names the one that
    // is lacking.
    if (!ports.permissions.screenCapturePreflight() ||
        !ports.readers.accessibility.isProcessTrusted()) {
        print(readNeedsLine);
        co_return 0;
    }
    std::vector<platform::OnScreenWindow> windows;
    try {
        windows = co_await ports.windows.onScreenWindows();
    } catch (const std::exception&) {
        print(readNeedsLine);
        co_return 0;
    }
    // Takes the first titled browser window without testing for a meeting; Zoom's own windows are
    // not considered. Whether the page can be read is settled below.
    auto chosen = std::find_if(windows.begin(), windows.end(), [](const auto& window) {
        return window.owner && meetingBrowserBundleIds().contains(*window.owner) && window.title &&
               !window.title->empty();
    });
    if (chosen == windows.end()) {
        print("No browser window is on screen.");
        co_return 0;
    }
    const meetings::MeetingWindow window{chosen->id, chosen->pid, chosen->bounds, *chosen->owner,
                                         *chosen->title};
    const std::optional<std::string> page = meetings::MeetingDetector::page(window.title);
    std::shared_ptr<CallReading> reader =
        page ? makeCallReader(ports.readers, window, *page) : nullptr;
    // Null either because the title names no known page or because makeCallReader() has no reader
    // for it; both end with the same line.
    if (!reader) {
        print("{\"callProbeRead\":\"not a meeting page\",\"title\":" + jsonString(window.title) +
              "}");
        co_return 0;
    }
    const Clock& clock = ports.readers.clock;
    const Regex captionMember(R"("caption":"[^"]*")");
    Executor* const home = ports.readers.accessibility.readExecutor();
    // begin(), each tick() and end() run on the read executor, in that order, each awaited before
    // the next. The lambdas copy the shared pointer, so the reader stays alive for as long as a
    // queued call holds it.
    auto beginning = [reader] { reader->begin(); };
    Task<void> begun = platform::readThrough(home, std::move(beginning));
    co_await begun;
    // The clock starts after begin() has finished, so its duration does not count towards
    // `seconds`.
    const auto start = clock.monotonicNow();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(clock.monotonicNow() - start).count();
    };
    std::optional<std::string> last;
    // Time is checked before a tick, not during it, so the last tick may end late. With `seconds`
    // at 0 or below no tick is made, yet begin() and end() still run.
    while (elapsed() < seconds) {
        auto ticking = [reader] { return reader->tick(); };
        Task<CallSample> ticked = platform::readThrough(home, std::move(ticking));
        const CallSample sample = co_await ticked;
        if (auto text = serialised(sampleObject(sample))) {
            std::string comparison = captionMember.replacingAll(*text, "");
            // Prints the first sample, a sample that differs from the last printed one, and any
            // sample that carries a caption, even an unchanged one.
            if (!last || comparison != *last || sample.caption) {
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "%.1f", elapsed());
                // substr(1) drops the sample's opening brace, so its members follow "t" and "page"
                // inside one object: {"roster":… turns into {"t":1.4,"page":"…","roster":….
                print("{\"t\":" + std::string(stamp) + ",\"page\":\"" + *page + "\"," +
                      text->substr(1));
                last = std::move(comparison);
            }
        }
        try {
            co_await sleepFor(std::chrono::milliseconds(200));
        } catch (const Cancelled&) {
            // An interrupted pause counts as finished.
        }
    }
    auto ending = [reader] { reader->end(); };
    Task<void> ended = platform::readThrough(home, std::move(ending));
    co_await ended;
    co_return 0;
}

int pixels(std::string_view folder, const Print& print) {
    const std::filesystem::path place{std::string(folder)};
    json records;
    try {
        records = json::parse(Files::readRegularFile(place / "tree.json"));
    } catch (const std::exception&) {
        records = nullptr;
    }
    // Unreadable or malformed files arrive here as null and fail the array test. An empty array
    // passes and ends later, at the missing window frame.
    if (!records.is_array() ||
        !std::all_of(records.begin(), records.end(), [](const json& r) { return r.is_object(); })) {
        print("No tree.json in " + std::string(folder) + ". Run --call-probe on a call first.");
        return 1;
    }
    std::optional<MeetPixels::Pixels> picture;
    try {
        picture = MeetPixels::Pixels::from(image::ImageCodec::decodeFile(place / "window.png"));
    } catch (const std::exception&) {
    }
    if (!picture) {
        print("No readable window.png in " + std::string(folder) + ".");
        return 1;
    }
    // Gives no frame unless all four members are numbers, so a partial record cannot yield a
    // rectangle with unset values.
    const auto frame = [](const json& record) -> std::optional<platform::Rect> {
        auto it = record.find("frame");
        if (it == record.end() || !it->is_object())
            return std::nullopt;
        double v[4];
        const char* keys[] = {"x", "y", "width", "height"};
        for (int i = 0; i < 4; ++i) {
            auto n = it->find(keys[i]);
            if (n == it->end() || !n->is_number())
                return std::nullopt;
            v[i] = n->get<double>();
        }
        return platform::Rect{{v[0], v[1]}, {v[2], v[3]}};
    };
    // The pointer leads into the record itself, without a copy. `records` must therefore stay
    // unchanged while landmarkPath and the names gathered below are in use.
    const auto text = [](const json& record, const char* key) -> const std::string* {
        auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    // The window is the record at depth 0. The type is tested before get(), which would throw on a
    // text.
    const auto root = std::find_if(records.begin(), records.end(), [](const json& r) {
        auto d = r.find("depth");
        return d != r.end() && d->is_number_integer() && d->get<std::int64_t>() == 0;
    });
    const std::optional<platform::Rect> window =
        root == records.end() ? std::nullopt : frame(*root);
    if (!window) {
        print("The tree has no window frame.");
        return 1;
    }
    // The first main landmark in document order is taken, and all tiles are looked for beneath it.
    const auto landmark = std::find_if(records.begin(), records.end(), [&](const json& r) {
        const std::string* subrole = text(r, "subrole");
        return subrole && *subrole == S::mainLandmarkSubrole;
    });
    const std::string* landmarkPath = landmark == records.end() ? nullptr : text(*landmark, "path");
    if (!landmarkPath) {
        print("The tree has no main landmark; this is not a Meet page the reader knows.");
        return 1;
    }
    const auto dots = [](const std::string& path) {
        return std::count(path.begin(), path.end(), '.');
    };
    // True for strict descendants. The dot test stops a shared beginning from matching: "0.3.1" is
    // inside "0.3", while "0.31" and "0.3" itself are not.
    const auto inside = [](const std::string& path, const std::string& parent) {
        return path.size() > parent.size() + 1 && path.starts_with(parent) &&
               path[parent.size()] == '.';
    };
    // What lies inside each direct child of the landmark, in one pass: a record deeper down
    // is inside the child whose path is its own cut before the next dot.
    struct Inside {
        bool button = false;
        int staticTexts = 0;
        const std::string* name = nullptr;
    };
    // A path one level below the landmark has one dot more: for a landmark at "0.3", direct
    // children such as "0.3.1" have 2.
    const std::size_t childDots = static_cast<std::size_t>(dots(*landmarkPath)) + 1;
    std::unordered_map<std::string, Inside> insideChild;
    for (const json& record : records) {
        const std::string* path = text(record, "path");
        if (!path || !inside(*path, *landmarkPath) ||
            static_cast<std::size_t>(dots(*path)) <= childDots)
            continue;
        std::size_t cut = 0;
        for (std::size_t seen = 0; seen <= childDots; ++seen)
            cut = path->find('.', seen == 0 ? 0 : cut + 1);
        Inside& found = insideChild[path->substr(0, cut)];
        const std::string* role = text(record, "role");
        if (role && *role == S::buttonRole)
            found.button = true;
        if (role && *role == S::staticTextRole) {
            ++found.staticTexts;
            // Later texts overwrite the name, which does no harm because a child with more than
            // one static text is refused below. It is null if the text has no string value.
            found.name = text(record, "value");
        }
    }
    std::vector<MeetPixels::Tile> tiles;
    for (const json& record : records) {
        const std::string* path = text(record, "path");
        if (!path || !inside(*path, *landmarkPath) ||
            static_cast<std::size_t>(dots(*path)) != childDots)
            continue;
        const std::optional<platform::Rect> tileFrame = frame(record);
        // Children smaller than either minimum are passed over, as are those without a complete
        // frame.
        if (!tileFrame || tileFrame->width() < S::minimumTileWidth ||
            tileFrame->height() < S::minimumTileHeight)
            continue;
        // A tile needs exactly one named static text and no button anywhere beneath it. A child
        // with nothing beneath it has no entry in the map and is passed over too.
        const auto found = insideChild.find(*path);
        if (found == insideChild.end() || found->second.button || found->second.staticTexts != 1 ||
            !found->second.name)
            continue;
        // Tile and window frames come from the same dump and share its coordinates; the picture's
        // size is passed along so that the tile can be placed in the image.
        tiles.push_back(
            {*found->second.name,
             MeetPixels::imageFrame(*tileFrame, *window, static_cast<double>(picture->width),
                                    static_cast<double>(picture->height))});
    }
    const MeetPixels::Rules rules = MeetPixels::defaultRules();
    json tileObjects = json::array();
    for (const MeetPixels::Tile& tile : tiles) {
        const MeetPixels::Ring ring = MeetPixels::ringShare(tile.frame, *picture, rules);
        // The share is rounded to two decimals for printing, but "lit" tests the exact value. With
        // a litShare of 0.3, a share of 0.296 would print as 0.3 and still be unlit. Both limits
        // are inclusive.
        tileObjects.push_back(
            {{"name", tile.name},
             {"share", std::round(ring.share * 100) / 100},
             {"ringPixels", ring.pixels},
             {"lit", ring.pixels >= rules.minimumRingPixels && ring.share >= rules.litShare}});
    }
    // The outer "lit" is the answer of MeetPixels::lit() over all tiles together, next to the
    // separate test shown for each tile. With no tiles found, "tiles" is an empty array and the
    // status is still 0.
    const json result = {{"callProbePixels", "done"},
                         {"folder", std::filesystem::absolute(place).string()},
                         {"image", {picture->width, picture->height}},
                         {"tiles", tileObjects},
                         {"lit", MeetPixels::lit(tiles, *picture, rules)}};
    if (auto line = serialised(result))
        print(*line);
    return 0;
}

} // namespace korvu::call::CallProbe
