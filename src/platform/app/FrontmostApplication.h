#pragma once

#include <optional>

namespace korvu::platform {

// Which application the user works in: the process that owns the active window.
class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;
    // Its process id; none when no application is frontmost or it cannot be told.
    virtual std::optional<int> processId() const = 0;
};

// For tests: answers what is set.
class FakeFrontmostApplication final : public FrontmostApplication {
public:
    std::optional<int> pid;
    std::optional<int> processId() const override { return pid; }
};

// A machine without a display: none is frontmost.
class HeadlessFrontmostApplication final : public FrontmostApplication {
public:
    std::optional<int> processId() const override { return std::nullopt; }
};

} // namespace korvu::platform
