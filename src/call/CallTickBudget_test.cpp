#include "call/CallTickBudget.h"
#include "call/MeetReader.h"
#include "call/TreeReader.h"
#include "call/testing/ReaderRig.h"
#include "core/async/ManualLoop.h"
#include "platform/accessibility/AccessibilityTree.h"
#include "platform/windowpictures/FakeWindowPictures.h"

#include <gtest/gtest.h>

namespace korvu::call {
namespace {

using namespace std::chrono_literals;

// Reads the application's role until a read fails or `wanted` reads are done; the reads that
// answered are its roster's size.
class CountingReader final : public CallReading {
public:
    CountingReader(CallReaderPorts ports, int wanted, ManualLoop& loop, Executor::Duration each)
        : ports_(ports), wanted_(wanted), loop_(loop), each_(each) {}
    std::string page() const override { return "meet"; }
    std::string speakingSource() const override { return "pixels"; }
    void begin() override {}
    void end() override {}
    CallSample tick() override {
        int answered = 0;
        for (int i = 0; i < wanted_; ++i) {
            loop_.advance(each_); // a page that answers slowly
            if (!ports_.accessibility.attribute(ports_.accessibility.application(7), "AXRole"))
                break;
            ++answered;
        }
        CallSample sample;
        sample.roster = std::vector<CallPerson>(static_cast<std::size_t>(answered));
        return sample;
    }
    void walkAgain() override { ++walks; }
    int walks = 0;

private:
    CallReaderPorts ports_;
    int wanted_;
    ManualLoop& loop_;
    Executor::Duration each_;
};

TEST(CallTickBudget, ATickThatRunsOutEndsWithWhatItReadAndWalksAgain) {
    struct Case {
        const char* name;
        int wanted;
        Executor::Duration each;
        std::size_t read;
        bool cut;
    };
    const Case cases[] = {
        {"within both", 100, 1ms, 100, false},
        {"past the reads", static_cast<int>(TickBudget::reads) + 5, 0ms,
         static_cast<std::size_t>(TickBudget::reads), true},
        {"past the time", 100, 40ms, 24, true}, // the 25th read is due at 1000 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLoop loop;
        platform::AccessibilityTree tree;
        tree.addApplication(7)->set("AXRole", std::string("AXApplication"));
        platform::FakeWindowPictures pictures;
        CountingReader* inner = nullptr;
        auto reader =
            BudgetedReader::make({tree, pictures, loop.clock()}, [&](CallReaderPorts budgeted) {
                auto made = std::make_shared<CountingReader>(budgeted, c.wanted, loop, c.each);
                inner = made.get();
                return made;
            });
        ASSERT_TRUE(reader);
        const CallSample sample = reader->tick();
        EXPECT_EQ(sample.roster->size(), c.read);
        EXPECT_EQ(sample.cut, c.cut);
        EXPECT_EQ(inner->walks, c.cut ? 1 : 0);
        // The reads budget is each tick's own, whatever its time.
        const CallSample next = reader->tick();
        EXPECT_EQ(next.roster->size(), c.cut && c.each > 0ms ? 49u : c.read);
    }
}

// A page slower than the base time is given twice as long at each cut tick until it is read
// whole; whole ticks bring the time back to twice what they took, not below the base, and never
// past the longest.
TEST(CallTickBudget, TheTimeGrowsAfterCutTicksAndShrinksAfterWholeOnes) {
    ManualLoop loop;
    platform::AccessibilityTree tree;
    tree.addApplication(7)->set("AXRole", std::string("AXApplication"));
    platform::FakeWindowPictures pictures;
    std::shared_ptr<CountingReader> inner;
    int wanted = 100;
    Executor::Duration each = 40ms;
    auto reader = std::static_pointer_cast<BudgetedReader>(
        BudgetedReader::make({tree, pictures, loop.clock()}, [&](CallReaderPorts budgeted) {
            struct Varying final : CallReading {
                CallReaderPorts ports;
                ManualLoop& loop;
                int& wanted;
                Executor::Duration& each;
                Varying(CallReaderPorts p, ManualLoop& l, int& w, Executor::Duration& e)
                    : ports(p), loop(l), wanted(w), each(e) {}
                std::string page() const override { return "meet"; }
                std::string speakingSource() const override { return "pixels"; }
                void begin() override {}
                void end() override {}
                CallSample tick() override {
                    return CountingReader(ports, wanted, loop, each).tick();
                }
            };
            return std::make_shared<Varying>(budgeted, loop, wanted, each);
        }));
    ASSERT_TRUE(reader);
    struct Tick {
        int wanted;
        Executor::Duration each;
        std::size_t read;
        bool cut;
        Executor::Duration next;
    };
    const Tick ticks[] = {
        {100, 40ms, 24, true, 2s},  {100, 40ms, 49, true, 4s},
        {100, 40ms, 99, true, 8s},  {100, 40ms, 100, false, 8s}, // 4 s taken
        {100, 1ms, 100, false, 1s}, {100, 40ms, 24, true, 2s},
    };
    for (std::size_t i = 0; i < std::size(ticks); ++i) {
        SCOPED_TRACE(i);
        wanted = ticks[i].wanted;
        each = ticks[i].each;
        const CallSample sample = reader->tick();
        EXPECT_EQ(sample.roster->size(), ticks[i].read);
        EXPECT_EQ(sample.cut, ticks[i].cut);
        EXPECT_EQ(reader->nextTime(), ticks[i].next);
    }
    // However long a page stays too slow, the time stops at the longest.
    wanted = 100000;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(reader->tick().cut);
    EXPECT_EQ(reader->nextTime(), TickBudget::longestTime);
}

// The inner port's reads of many requests are bounded by the tick's time on the real clock
// while the tick runs, and unbounded outside ticks; a read that ended past the time cuts the
// tick, as it may have been cut short inside.
TEST(CallTickBudget, TheDeadlineReachesIntoTheInnerPortsReads) {
    struct Recording final : platform::AccessibilityElements {
        platform::AccessibilityTree tree;
        ManualLoop* loop = nullptr;
        std::vector<std::optional<std::chrono::steady_clock::time_point>> deadlines;
        Executor::Duration readTakes = 0ms;
        bool isProcessTrusted() const override { return true; }
        std::optional<platform::AXValue> attribute(const platform::AXElement& element,
                                                   std::string_view name) override {
            loop->advance(readTakes);
            return tree.attribute(element, name);
        }
        std::optional<std::vector<std::optional<platform::AXValue>>>
        attributes(const platform::AXElement& element,
                   const std::vector<std::string_view>& names) override {
            return tree.attributes(element, names);
        }
        std::int32_t setBool(const platform::AXElement&, std::string_view, bool) override {
            return 0;
        }
        platform::AXElement application(std::int32_t pid) override { return tree.application(pid); }
        void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
            deadlines.push_back(d);
        }
    };
    for (Executor::Duration readTakes : {Executor::Duration(10ms), Executor::Duration(1s)}) {
        SCOPED_TRACE(readTakes.count());
        ManualLoop loop;
        Recording port;
        port.loop = &loop;
        port.readTakes = readTakes;
        port.tree.addApplication(7)->set("AXRole", std::string("AXApplication"));
        platform::FakeWindowPictures pictures;
        auto reader =
            BudgetedReader::make({port, pictures, loop.clock()}, [&](CallReaderPorts budgeted) {
                return std::make_shared<CountingReader>(budgeted, 1, loop, 0ms);
            });
        const auto before = std::chrono::steady_clock::now();
        const CallSample sample = reader->tick();
        const auto after = std::chrono::steady_clock::now();
        ASSERT_EQ(port.deadlines.size(), 2u);
        ASSERT_TRUE(port.deadlines[0]);
        EXPECT_GE(*port.deadlines[0], before + TickBudget::time);
        EXPECT_LE(*port.deadlines[0], after + TickBudget::time);
        EXPECT_EQ(port.deadlines[1], std::nullopt);
        // The one read answered, but a read of a second is no less than the whole time.
        EXPECT_EQ(sample.roster->size(), 1u);
        EXPECT_EQ(sample.cut, readTakes >= TickBudget::time);
    }
}

// A page whose answers stall once, after a given number of reads: the tick under way runs out
// of its time there.
class StallingElements final : public platform::AccessibilityElements {
public:
    StallingElements(platform::AccessibilityElements& inner, ManualLoop& loop)
        : inner_(inner), loop_(loop) {}
    bool isProcessTrusted() const override { return true; }
    std::optional<platform::AXValue> attribute(const platform::AXElement& element,
                                               std::string_view name) override {
        note();
        return inner_.attribute(element, name);
    }
    std::optional<std::vector<std::optional<platform::AXValue>>>
    attributes(const platform::AXElement& element,
               const std::vector<std::string_view>& names) override {
        note();
        return inner_.attributes(element, names);
    }
    std::int32_t setBool(const platform::AXElement& element, std::string_view name,
                         bool value) override {
        return inner_.setBool(element, name, value);
    }
    platform::AXElement application(std::int32_t pid) override { return inner_.application(pid); }

    std::optional<int> stallAfter;
    int reads = 0;

private:
    void note() {
        if (stallAfter && reads++ == *stallAfter) {
            stallAfter.reset();
            loop_.advance(2 * TickBudget::time);
        }
    }
    platform::AccessibilityElements& inner_;
    ManualLoop& loop_;
};

// Wherever a tick is cut, however many ticks in a row are, and whether it reads a caption
// change or nothing new, the ticks that are applied name the new speaker once: a cut tick's
// partial reading of the captions (an entry or all of them missing, the region not found by
// a cut walk) neither names the speaker of what was already said nor hides the change.
TEST(CallTickBudget, ACaptionChangeIsNamedOnceWhereverTicksAreCut) {
    enum class Page { meet, teams };
    for (Page page : {Page::meet, Page::teams}) {
        for (bool changeSeen : {false, true}) {
            for (int cuts : {1, 2}) {
                for (int stallAt = 0;; ++stallAt) {
                    SCOPED_TRACE(::testing::Message()
                                 << (page == Page::meet ? "meet" : "teams")
                                 << (changeSeen ? ", change named before, " : ", change unread, ")
                                 << cuts << " cut, read " << stallAt);
                    testing::ReaderRig rig(page == Page::meet ? "Meet – abc-defg-hij"
                                                              : "Meeting | Microsoft Teams");
                    auto& p = rig.page;
                    testing::NodePtr region;
                    if (page == Page::meet) {
                        p.tile(p.landmark(p.web), "Ann", {{0, 0}, {300, 200}});
                        region = p.group(p.web, "Captions");
                    } else {
                        region = p.group(p.web, "Live Captions");
                    }
                    p.caption(region, "Ann", "Hello");
                    p.caption(region, "Cy", "Morning");
                    StallingElements slow(rig.tree, rig.loop);
                    auto reader = BudgetedReader::make(
                        {slow, rig.pictures, rig.loop.clock()},
                        [&](CallReaderPorts ports) -> std::shared_ptr<CallReading> {
                            if (page == Page::meet)
                                return std::make_shared<MeetReader>(ports, rig.window());
                            return std::make_shared<TreeReader>(ports, rig.window(),
                                                                TreeReader::teams());
                        });
                    ASSERT_TRUE(reader);
                    reader->begin();
                    std::vector<std::string> named;
                    const auto tick = [&] {
                        const CallSample sample = reader->tick();
                        rig.advance(200ms);
                        if (!sample.cut && sample.caption)
                            named.push_back(*sample.caption);
                        return sample.cut;
                    };
                    tick(); // seeds
                    tick();
                    ASSERT_TRUE(named.empty());
                    p.caption(region, "Bo", "Hi");
                    if (changeSeen) {
                        ASSERT_FALSE(tick());
                    }
                    bool allCut = true;
                    for (int i = 0; i < cuts; ++i) {
                        slow.reads = 0;
                        slow.stallAfter = stallAt;
                        allCut = tick() && allCut;
                    }
                    if (!allCut) // past the reads of a whole tick
                        break;
                    for (int i = 0; i < 3; ++i)
                        EXPECT_FALSE(tick());
                    EXPECT_EQ(named, std::vector<std::string>{"Bo"});
                    reader->end();
                }
            }
        }
    }
}

} // namespace
} // namespace korvu::call
