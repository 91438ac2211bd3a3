#include "call/CallTickBudget.h"

namespace korvu::call {

void BudgetedElements::renew(std::int64_t reads, std::chrono::steady_clock::duration time) {
    readsLeft_ = reads;
    deadline_ = clock_.monotonicNow() + time;
    spent_ = false;
}

bool BudgetedElements::take() {
    if (!spent_ && (readsLeft_ <= 0 || clock_.monotonicNow() >= deadline_))
        spent_ = true;
    if (spent_)
        return false;
    --readsLeft_;
    return true;
}

std::optional<platform::AXValue> BudgetedElements::attribute(const platform::AXElement& element,
                                                             std::string_view name) {
    if (!take())
        return std::nullopt;
    return inner_.attribute(element, name);
}

std::optional<std::vector<std::optional<platform::AXValue>>>
BudgetedElements::attributes(const platform::AXElement& element,
                             const std::vector<std::string_view>& names) {
    if (!take())
        return std::nullopt;
    return inner_.attributes(element, names);
}

std::int32_t BudgetedElements::setBool(const platform::AXElement& element, std::string_view name,
                                       bool value) {
    // The browser switch is put back even after a spent tick.
    return inner_.setBool(element, name, value);
}

std::shared_ptr<CallReading> BudgetedReader::make(CallReaderPorts ports, const Make& make) {
    auto reader = std::make_shared<BudgetedReader>(ports, make);
    return reader->inner_ ? reader : nullptr;
}

BudgetedReader::BudgetedReader(CallReaderPorts ports, const Make& make)
    : elements_(std::make_unique<BudgetedElements>(ports.accessibility, ports.clock)) {
    inner_ = make(CallReaderPorts{*elements_, ports.pictures, ports.clock,
                                  ports.switches ? ports.switches : &ports.accessibility});
}

void BudgetedReader::begin() {
    elements_->renew();
    inner_->begin();
}

void BudgetedReader::end() {
    elements_->renew();
    inner_->end();
}

CallSample BudgetedReader::tick() {
    elements_->renew();
    CallSample sample = inner_->tick();
    if (elements_->spent()) {
        inner_->walkAgain();
        sample.cut = true;
    }
    return sample;
}

} // namespace korvu::call
