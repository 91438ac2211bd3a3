// The selection check of "--bar-self-test": a real bar (hidden, on a stand-in desktop) and a
// real screen context with a counting picker, on a loop of its own. No recording, no capture
// and no service: no filter is ever delivered, so no store or uploader is made.
#include "app/ScreenSelectionCheck.h"

#include "app/CompanionScreenBar.h"
#include "bar/CompanionBar.h"
#include "bar/EdgeStore.h"
#include "bar/StandInDesktop.h"
#include "core/async/ManualLoop.h"
#include "core/files/TemporaryFolder.h"
#include "screen/ScreenContext.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace korvu {
namespace {

using screen::ScreenContext;
using screen::ScreenPicking;

// Shows nothing: it counts the requests and keeps the cancel callback, so the check can fire it at
// a chosen moment. The filter callback is dropped, so a pick can only end by cancellation or
// dismissal.
class CountingPicker final : public ScreenPicking {
public:
    void present(const std::string&, OnFilter, OnCancel onCancel) override {
        ++requests;
        cancelled = std::move(onCancel);
    }
    // Forgets the callback, so whoever wants to call it after a dismissal must have copied it
    // before.
    void dismiss() override { cancelled = nullptr; }

    int requests = 0;
    OnCancel cancelled;
};

// The number tells on stderr which step failed. The process ends at the first failure with status
// 4, so later steps can build on earlier ones.
void check(int number, bool ok) {
    if (ok)
        return;
    std::cerr << "screen selection check " << number << " failed\n";
    std::cerr.flush();
    std::exit(4);
}

} // namespace

// Walks one context through four situations: a request before any meeting, a pick that is
// cancelled, a pick still open when the audio stops, and a late cancellation from the first
// meeting during the second.
void checkScreenSelection() {
    // The temporary edge store is in place before the bar is made and is swapped back only after
    // the last step.
    const std::function<void()> restoreEdge = bar::EdgeStore::useTemporaryEdgeStore();
    platform::ScopedDesktop scopedDesktop(std::make_shared<bar::StandInDesktop>(true));
    ManualLoop loop;
    loop.manualClock().setWallStart(std::chrono::system_clock::now());
    ScopedMainExecutor scopedLoop(loop);
    const std::filesystem::path temporary = TemporaryFolder::systemTemporaryDirectory();

    const std::shared_ptr<bar::CompanionBar> bar = bar::CompanionBar::make();
    bar->setHidden(true);
    const auto picker = std::make_shared<CountingPicker>();
    ScreenContext::Ports ports;
    ports.executor = &loop;
    const std::shared_ptr<ScreenContext> context = ScreenContext::make(
        std::make_shared<CompanionScreenBar>(bar), picker, [](std::string) {}, ports);
    context->settings.consentShownAt = "2026-09-20T00:00:00Z";
    const auto now = [&loop] { return loop.clock().wallNow(); };

    context->requestFollow();
    // No meeting has begun, so the request must not reach the picker.
    check(1, picker->requests == 0);
    context->begin("synthetic", temporary, now());
    check(2, context->currentPhase() == ScreenContext::Phase::available);
    check(3, bar->screenStatus() == bar::ScreenBarStatus::available());
    context->requestFollow();
    check(4, picker->requests == 1);
    check(5, context->currentPhase() == ScreenContext::Phase::selecting);
    context->requestFollow();
    // The count stays at 1: a request during an open pick must not open another.
    check(6, picker->requests == 1);
    // The copy keeps the function alive while it runs, even if dismiss() clears the picker's
    // member in the meantime.
    if (const ScreenPicking::OnCancel held = picker->cancelled)
        held();
    check(7, context->currentPhase() == ScreenContext::Phase::available);
    check(8, !context->hasPipeline());
    context->requestFollow();
    // Copied before the audio stops, since a dismissal would clear the member. Calling it
    // afterwards imitates a cancellation that arrives too late and must change nothing.
    const ScreenPicking::OnCancel stale = picker->cancelled;
    context->audioStopped();
    if (stale)
        stale();
    check(9, context->currentPhase() == ScreenContext::Phase::none);
    check(10, bar->screenStatus() == bar::ScreenBarStatus::hidden());
    // The old callback now meets a new open pick. The phase must stay at selecting, so a
    // cancellation may only act on the pick it was given for.
    context->begin("another-synthetic", temporary, now());
    context->requestFollow();
    if (stale)
        stale();
    check(11, context->currentPhase() == ScreenContext::Phase::selecting);
    // Ends the second meeting and lets the queued work finish while the bar, the context and the
    // temporary store still exist.
    context->audioStopped();
    loop.runUntilIdle();
    restoreEdge();
    std::printf("{\"screenSelection\":\"passed\",\"captureStarted\":false}\n");
}

} // namespace korvu
