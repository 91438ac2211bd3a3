#include "call/CallTickBudget.h"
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
        // Each tick has a budget of its own.
        const CallSample next = reader->tick();
        EXPECT_EQ(next.roster->size(), c.read);
    }
}

} // namespace
} // namespace korvu::call
