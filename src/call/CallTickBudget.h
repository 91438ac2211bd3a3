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
// its visit cap) and time (five poll intervals).
struct TickBudget {
    static constexpr std::int64_t reads = 12000;
    static constexpr std::chrono::milliseconds time{1000};
};

// An accessibility port that answers through another until the tick's budget is spent, then
// fails every read at once, so that a tick over a large or slow page ends with what it read.
class BudgetedElements final : public platform::AccessibilityElements {
public:
    BudgetedElements(platform::AccessibilityElements& inner, const Clock& clock)
        : inner_(inner), clock_(clock) {}

    // A new tick's budget.
    void renew(std::int64_t reads = TickBudget::reads,
               std::chrono::steady_clock::duration time = TickBudget::time);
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

    platform::AccessibilityElements& inner_;
    const Clock& clock_;
    std::int64_t readsLeft_ = TickBudget::reads;
    std::chrono::steady_clock::time_point deadline_;
    bool spent_ = false;
};

// A reader whose every tick runs within a TickBudget: a tick that runs out gives a cut sample
// and the reader walks the page again next time.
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

private:
    std::unique_ptr<BudgetedElements> elements_;
    std::shared_ptr<CallReading> inner_;
};

} // namespace korvu::call
