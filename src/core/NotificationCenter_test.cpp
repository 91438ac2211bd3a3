/*
 * Checks delivery by name, removal through tokens and the lifetimes of token and centre. A
 * manually run loop stands as the main executor, so nothing is delivered until a test calls
 * runUntilIdle(), which lets it act between posting and delivery.
 */
#include "core/NotificationCenter.h"
#include "core/async/ManualLoop.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace korvu {
namespace {

class NotificationCenterTest : public ::testing::Test {
protected:
    // The order of these members matters: the loop must exist before the scope installs it, and is
    // destroyed after the scope has restored the previous executor.
    ManualLoop main;
    ScopedMainExecutor scope{main};
    NotificationCenter center;
    std::vector<std::string> received;
};

TEST_F(NotificationCenterTest, DeliversByNameOnTheMainExecutorWithPayload) {
    auto sessions = center.addObserver("example.korvu.sessionRejected", [&](const Notification& n) {
        EXPECT_TRUE(main.runsInCurrentThread());
        received.push_back(n.name + (n.payload.has_value() ? " with payload" : ""));
    });
    // The tokens are kept in named variables, since dropping one unregisters its observer at once.
    auto numbers = center.addObserver("numbers", [&](const Notification& n) {
        received.push_back("number " + std::to_string(std::any_cast<int>(n.payload)));
    });
    std::thread poster([&] {
        center.post("example.korvu.sessionRejected");
        center.post("numbers", 3);
        center.post("nobody listens");
    });
    poster.join();
    EXPECT_TRUE(received.empty()); // delivered on the main executor, not on the poster
    main.runUntilIdle();
    EXPECT_EQ(received, (std::vector<std::string>{"example.korvu.sessionRejected", "number 3"}));
}

TEST_F(NotificationCenterTest, TokenRemovalAndDestructionUnregister) {
    auto first = center.addObserver("n", [&](const Notification&) { received.push_back("first"); });
    {
        auto scoped = center.addObserver("n", [&](const Notification&) { received.push_back("scoped"); });
        center.post("n");
        main.runUntilIdle();
    }
    // By the time this is delivered both entries are gone, so only the two calls from the first
    // post are recorded.
    center.post("n"); // posted while registered, removed before delivery
    first.remove();
    main.runUntilIdle();
    EXPECT_EQ(received, (std::vector<std::string>{"first", "scoped"}));
}

TEST_F(NotificationCenterTest, ObserverRemovedByAnEarlierObserverIsNotCalled) {
    // Declared before the first observer, whose lambda captures it, and filled in afterwards.
    // Delivery collects both ids in order of registration; the first call erases the second entry,
    // so the lookup before the second call finds nothing.
    NotificationCenter::Token second;
    auto first = center.addObserver("n", [&](const Notification&) {
        received.push_back("first");
        second.remove();
    });
    second = center.addObserver("n", [&](const Notification&) { received.push_back("second"); });
    center.post("n");
    main.runUntilIdle();
    EXPECT_EQ(received, std::vector<std::string>{"first"});
}

TEST(NotificationCenter, TokenOutlivingItsCentreIsHarmless) {
    ManualLoop main;
    NotificationCenter::Token token;
    {
        NotificationCenter center(main);
        // The queued delivery and the token both outlast the inner scope, which destroys the
        // registry with its centre.
        token = center.addObserver("n", [](const Notification&) {});
        center.post("n");
    }
    main.runUntilIdle(); // the delivery finds no centre
    token.remove();
}

} // namespace
} // namespace korvu
