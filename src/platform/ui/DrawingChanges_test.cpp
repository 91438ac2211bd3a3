#include "platform/ui/DrawingChanges.h"

#include <gtest/gtest.h>
#include <thread>

namespace korvu::platform {
namespace {

TEST(DrawingChanges, ListenersHearChangesUntilRemovedAndNotWhileQuiet) {
    int heard = 0;
    const int id = DrawingChanges::observe([&] { ++heard; });
    DrawingChanges::note();
    {
        DrawingChanges::Quiet quiet;
        DrawingChanges::note();
    }
    DrawingChanges::note();
    DrawingChanges::remove(id);
    DrawingChanges::note();
    EXPECT_EQ(heard, 2);
}

// What outlives a thread's listener list (a desktop held until the process exits) may still
// remove its listener or tell of a change as it goes.
TEST(DrawingChanges, AListenerRemovedAfterTheThreadsListIsGoneIsIgnored) {
    std::thread([] {
        struct Remover {
            int id = 0;
            ~Remover() {
                DrawingChanges::note();
                DrawingChanges::remove(id);
                DrawingChanges::Quiet quiet;
            }
        };
        // Made before the list, so destroyed after it.
        thread_local Remover remover;
        remover.id = DrawingChanges::observe([] {});
        EXPECT_GT(remover.id, 0);
    }).join();
}

} // namespace
} // namespace korvu::platform
