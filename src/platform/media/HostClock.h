#pragma once

namespace korvu::platform::media {

// The clock of capture presentation times.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual double nowSeconds() const = 0;
};

// The host clock of this machine: CLOCK_MONOTONIC, which capture timestamps on Linux use.
class SystemHostClock final : public HostClock {
public:
    double nowSeconds() const override;
};

// A clock that says what a test sets.
class FakeHostClock final : public HostClock {
public:
    explicit FakeHostClock(double seconds = 0) : seconds_(seconds) {}
    double nowSeconds() const override { return seconds_; }
    void set(double seconds) { seconds_ = seconds; }

private:
    double seconds_;
};

} // namespace korvu::platform::media
