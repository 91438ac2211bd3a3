#pragma once

#include "call/CallReaderPorts.h"
#include "call/CallReading.h"
#include "core/async/Clock.h"
#include "platform/accessibility/AccessibilityElements.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvu::call {

// What one reader tick may ask of the page: reads (three per element of a whole-window walk at
// its visit cap) and time (five poll intervals). A page too large or slow to be read whole in
// that time gets twice as long at each cut tick, up to `longestTime`: a tick at it and the
// equal wait after it still fit in one roster heartbeat (60 s), and it covers the reads
// budget at 2.5 ms a request. Whole ticks bring the time back towards what they took.
struct TickBudget {
    static constexpr std::int64_t reads = 12000;
    static constexpr std::chrono::milliseconds time{1000};
    static constexpr std::chrono::seconds longestTime{30};
};

// An accessibility port that answers through another until the tick's budget is spent, then
// fails every read at once, so that a tick over a large or slow page ends with what it read.
class BudgetedElements final : public platform::AccessibilityElements {
public:
    BudgetedElements(platform::AccessibilityElements& inner, const Clock& clock)
        : inner_(inner), clock_(clock) {}

    // A new tick's budget; its time also bounds the inner port's reads of many requests
    // until close().
    void renew(std::int64_t reads = TickBudget::reads,
               std::chrono::steady_clock::duration time = TickBudget::time);
    // The tick is over: the inner port's reads go unbounded again.
    void close() { inner_.setReadDeadline(std::nullopt); }
    // Whether the budget ran out: a read was refused, or one ended past the time (it may
    // have been cut short inside).
    bool spent() const { return spent_; }

    bool isProcessTrusted() const override { return inner_.isProcessTrusted(); }
    Executor* readExecutor() const override { return inner_.readExecutor(); }
    std::optional<platform::AXValue> attribute(const platform::AXElement& element,
                                               std::string_view name) override;
    std::optional<std::vector<std::optional<platform::AXValue>>>
    attributes(const platform::AXElement& element,
               const std::vector<std::string_view>& names) override;
    std::int32_t setBool(const platform::AXElement& element, std::string_view name,
                         bool value) override;
    platform::AXElement application(std::int32_t pid) override { return inner_.application(pid); }

private:
    // Takes one read of the budget; false once it is spent.
    bool take();
    // A read that ended past the time spends the budget.
    void ended();

    platform::AccessibilityElements& inner_;
    const Clock& clock_;
    std::int64_t readsLeft_ = TickBudget::reads;
    std::chrono::steady_clock::time_point deadline_;
    bool spent_ = false;
};

// A reader whose every tick runs within a TickBudget: a tick that runs out gives a cut sample
// and the reader walks the page again next time, with twice the time (up to the longest); a
// whole tick leaves the next twice what it took, no less than the base time.
class BudgetedReader final : public CallReading {
public:
    using Make = std::function<std::shared_ptr<CallReading>(CallReaderPorts)>;
    // None when `make` gives none.
    static std::shared_ptr<CallReading> make(CallReaderPorts ports, const Make& make);

    BudgetedReader(CallReaderPorts ports, const Make& make);

    std::string page() const override { return inner_->page(); }
    std::string speakingSource() const override { return inner_->speakingSource(); }
    void begin() override;
    void end() override;
    CallSample tick() override;
    std::shared_ptr<void> switchHold() const override { return inner_->switchHold(); }

    // The time the next tick may take.
    std::chrono::steady_clock::duration nextTime() const { return time_; }

private:
    // Runs `step` within a budget of `time`.
    template <typename F> auto within(std::chrono::steady_clock::duration time, F step);

    const Clock& clock_;
    std::chrono::steady_clock::duration time_ = TickBudget::time;
    std::unique_ptr<BudgetedElements> elements_;
    std::shared_ptr<CallReading> inner_;
};

} // namespace korvu::call
