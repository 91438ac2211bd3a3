#pragma once

#include <functional>
#include <memory>

namespace korvu::platform {

// Tells when the machine woke from sleep. Observers are called on the main executor while the
// subscription they got lives.
class WakeSource {
public:
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };

    virtual ~WakeSource() = default;
    [[nodiscard]] virtual std::shared_ptr<Subscription> observe(std::function<void()> onWake) = 0;
};

} // namespace korvu::platform
