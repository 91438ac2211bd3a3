/*
 * Delivers wakes on demand, synchronously inside wake(), to observers in the order they
 * subscribed.
 */
#pragma once

#include "platform/app/WakeSource.h"

#include <vector>

namespace korvu::platform {

// Wakes when the test says so.
class FakeWakeSource final : public WakeSource {
public:
    std::shared_ptr<Subscription> observe(std::function<void()> onWake) override {
        auto subscription = std::make_shared<Observer>();
        subscription->onWake = std::move(onWake);
        observers_.push_back(subscription);
        return subscription;
    }
    // Calls every observer whose subscription lives.
    void wake() {
        for (const auto& weak : observers_)
            if (auto observer = weak.lock())
                observer->onWake();
    }
    std::size_t liveObservers() const {
        std::size_t n = 0;
        for (const auto& weak : observers_)
            n += weak.expired() ? 0 : 1;
        return n;
    }

private:
    struct Observer final : Subscription {
        std::function<void()> onWake;
    };
    // Held weakly so that dropping a subscription ends it; expired entries remain and are passed
    // over.
    std::vector<std::weak_ptr<Observer>> observers_;
};

} // namespace korvu::platform
