// One Google Meet reader tick over the replayed tree of a large call (about 5,000 elements: 50
// video tiles, a participants list of 50 rows, a caption list of 200 entries, the page's
// toolbars), in its steady state (no walk due) and with a forced whole-window walk; against a
// plain recursive walk of the same in-memory tree reading the same attributes at every element
// (role, subrole, marks, children) under the same visit cap, in the same run.
//
// Prints {"tickMs":…,"walkMs":…,"plainWalkMs":…,"ratio":…} (medians; ratio = walkMs /
// plainWalkMs), then {"tickElements":…,"walkElements":…,"plainWalkElements":…,"elements":…}: the
// elements each read, and the tree's size.

#include "call/AXReader.h"
#include "call/MeetReader.h"
#include "call/testing/PageTrees.h"
#include "core/async/ManualLoop.h"
#include "platform/windowpictures/FakeWindowPictures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using namespace korvu;
using namespace korvu::call;
using platform::AccessibilityTree;
using testing::NodePtr;
using Steady = std::chrono::steady_clock;

constexpr std::int32_t pid = 900;
constexpr const char* title = "Meet – abc-defg-hij";

std::size_t count(const NodePtr& node) {
    std::size_t n = 1;
    for (const NodePtr& child : node->children())
        n += count(child);
    return n;
}

// The call's page: stage, side panel (participants, captions), then toolbars and menus.
void buildCall(testing::Page& page) {
    AccessibilityTree& tree = page.tree;
    NodePtr stage = page.landmark(page.web);
    for (int i = 0; i < 50; ++i) {
        const double x = (i % 10) * 160.0, y = (i / 10) * 120.0;
        NodePtr tile = page.tile(stage, "Person " + std::to_string(i), {{x, y}, {150, 110}});
        NodePtr controls = page.group(tile);
        for (int j = 0; j < 6; ++j)
            page.group(controls);
    }
    NodePtr side = page.group(page.web);
    NodePtr list = page.list(side, "Participants");
    for (int i = 0; i < 50; ++i)
        page.row(list, {"Person " + std::to_string(i), i == 0 ? "(You)" : "Meeting guest"});
    NodePtr captions = page.group(side, "Captions");
    for (int i = 0; i < 200; ++i)
        page.caption(captions, "Person " + std::to_string(i % 7),
                     "words of caption " + std::to_string(i));
    NodePtr chrome = page.group(page.web);
    while (count(page.window) < 5000) {
        NodePtr bar = page.group(chrome, "Toolbar");
        for (int j = 0; j < 9; ++j) {
            NodePtr button = tree.node("AXButton");
            button->set("AXDescription", std::string("Control"));
            button->append(testing::text(tree, "label"));
            bar->append(button);
        }
    }
}

// The naive search: every element's role, subrole, marks and children, same cap and depth.
void plainWalk(AccessibilityTree& tree, const platform::AXElement& element, int depth,
               int& visited) {
    if (depth >= MeetSelectors::walkDepthLimit || visited >= MeetSelectors::walkNodeLimit)
        return;
    ++visited;
    (void)AXReader::string(tree, element, "AXRole");
    (void)AXReader::string(tree, element, "AXSubrole");
    (void)AXReader::marks(tree, element);
    for (const platform::AXElement& child : AXReader::children(tree, element)) {
        if (visited >= MeetSelectors::walkNodeLimit)
            return;
        plainWalk(tree, child, depth + 1, visited);
    }
}

double medianMs(int runs, const std::function<void()>& setUp, const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        setUp();
        const auto start = Steady::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    std::nth_element(ms.begin(), ms.begin() + runs / 2, ms.end());
    return ms[runs / 2];
}

} // namespace

int main() {
    ManualLoop loop;
    ScopedMainExecutor main(loop);
    AccessibilityTree tree;
    testing::Page page(tree, pid, title);
    buildCall(page);
    platform::FakeWindowPictures pictures;
    const CallReaderPorts ports{tree, pictures, loop.clock()};
    const meetings::MeetingWindow window{
        1, pid, {{0, 0}, {1600, 1000}}, "com.google.Chrome", title};

    constexpr int runs = 101;
    std::unique_ptr<MeetReader> fresh;
    std::size_t walkElements = 0;
    const double walkMs = medianMs(
        runs,
        [&] {
            fresh = std::make_unique<MeetReader>(ports, window);
            fresh->begin();
            tree.resetCounts();
        },
        [&] {
            (void)fresh->tick();
            walkElements = tree.elementsRead();
        });

    MeetReader steady(ports, window);
    steady.begin();
    (void)steady.tick();
    std::size_t tickElements = 0;
    const double tickMs = medianMs(
        runs * 5, [&] { tree.resetCounts(); },
        [&] {
            (void)steady.tick();
            tickElements = tree.elementsRead();
        });

    std::size_t plainElements = 0;
    const double plainWalkMs = medianMs(
        runs, [&] { tree.resetCounts(); },
        [&] {
            int visited = 0;
            plainWalk(tree, page.window, 0, visited);
            plainElements = tree.elementsRead();
        });

    std::printf("{\"tickMs\":%.4f,\"walkMs\":%.4f,\"plainWalkMs\":%.4f,\"ratio\":%.3f}\n", tickMs,
                walkMs, plainWalkMs, walkMs / plainWalkMs);
    std::printf(
        "{\"tickElements\":%zu,\"walkElements\":%zu,\"plainWalkElements\":%zu,\"elements\":%zu}\n",
        tickElements, walkElements, plainElements, count(page.window));
    return 0;
}
