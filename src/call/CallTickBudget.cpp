/*
 * Limits how many accessibility reads and how much time one step of a call reader may use. The
 * wrapped reader is built on the budgeted port, so its attribute reads pass take() on the way in
 * and ended() on the way out. begin, end and tick each start with a fresh budget and lift the
 * inner port's deadline on leaving. After a tick, the spent flag decides whether the sample is
 * marked cut and how long the next tick may last.
 */
#include "call/CallTickBudget.h"

#include <algorithm>

namespace korvu::call {

void BudgetedElements::renew(std::int64_t reads, std::chrono::steady_clock::duration time) {
    readsLeft_ = reads;
    const auto now = clock_.monotonicNow();
    deadline_ = now + time;
    spent_ = false;
    // The inner port keeps the real time; the budget's clock may be a test's.
    inner_.setReadDeadline(std::chrono::steady_clock::now() + (deadline_ - now));
}

bool BudgetedElements::take() {
    // The flag holds until the next renew, so once it is set later reads fail without asking the
    // clock.
    if (!spent_ && (readsLeft_ <= 0 || clock_.monotonicNow() >= deadline_))
        spent_ = true;
    if (spent_)
        return false;
    --readsLeft_;
    return true;
}

void BudgetedElements::ended() {
    if (clock_.monotonicNow() >= deadline_)
        spent_ = true;
}

std::optional<platform::AXValue> BudgetedElements::attribute(const platform::AXElement& element,
                                                             std::string_view name) {
    if (!take())
        return std::nullopt;
    std::optional<platform::AXValue> value = inner_.attribute(element, name);
    ended();
    return value;
}

std::optional<std::vector<std::optional<platform::AXValue>>>
BudgetedElements::attributes(const platform::AXElement& element,
                             const std::vector<std::string_view>& names) {
    if (!take())
        return std::nullopt;
    auto values = inner_.attributes(element, names);
    ended();
    return values;
}

std::int32_t BudgetedElements::setBool(const platform::AXElement& element, std::string_view name,
                                       bool value) {
    // The browser switch is put back even after a spent tick.
    return inner_.setBool(element, name, value);
}

std::shared_ptr<CallReading> BudgetedReader::make(CallReaderPorts ports, const Make& make) {
    auto reader = std::make_shared<BudgetedReader>(ports, make);
    // The constructor cannot report a missing inner reader, so it becomes null here; the other
    // methods use inner_ unchecked.
    return reader->inner_ ? reader : nullptr;
}

BudgetedReader::BudgetedReader(CallReaderPorts ports, const Make& make)
    : clock_(ports.clock),
      elements_(std::make_unique<BudgetedElements>(ports.accessibility, ports.clock)) {
    inner_ = make(CallReaderPorts{*elements_, ports.pictures, ports.clock,
                                  ports.switches ? ports.switches : &ports.accessibility});
}

template <typename F>
auto BudgetedReader::within(std::chrono::steady_clock::duration time, F step) {
    elements_->renew(TickBudget::reads, time);
    // Closing in a destructor lifts the inner deadline even when the step throws.
    struct Close {
        BudgetedElements& elements;
        ~Close() { elements.close(); }
    } close{*elements_};
    return step();
}

void BudgetedReader::begin() {
    within(TickBudget::time, [&] { inner_->begin(); });
}

void BudgetedReader::end() {
    within(TickBudget::time, [&] { inner_->end(); });
}

CallSample BudgetedReader::tick() {
    const auto started = clock_.monotonicNow();
    CallSample sample = within(time_, [&] { return inner_->tick(); });
    if (elements_->spent()) {
        inner_->walkAgain();
        sample.cut = true;
        // Ticks cut in a row are given 1, 2, 4, 8, 16 and then 30 s, not 32.
        time_ = std::min<std::chrono::steady_clock::duration>(2 * time_, TickBudget::longestTime);
    } else {
        // A whole tick of 4 s allows 8 s next; one of 100 ms would allow 200 ms and is raised to 1
        // s.
        time_ = std::clamp<std::chrono::steady_clock::duration>(
            2 * (clock_.monotonicNow() - started), TickBudget::time, TickBudget::longestTime);
    }
    return sample;
}

} // namespace korvu::call
