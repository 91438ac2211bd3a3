#pragma once

#include "platform/accessibility/AccessibilityElements.h"

#include <memory>
#include <optional>

namespace korvu::platform {
namespace atspi {
class Session;
}

// Other applications' trees through the desktop's accessibility bus (AT-SPI), under the Mac
// attribute and role names the readers ask for. Trusted while the registry answers: the bus
// asks nobody for a grant. The browsers' enhanced-interface switch is the bus's session-wide
// accessibility setting, which makes Chromium and Firefox build their page trees.
//
// Reads run on the session's thread (readExecutor()). The trust test may be asked anywhere:
// elsewhere it answers what the registry last said and asks it again on that thread.
class AtspiAccessibilityElements final : public AccessibilityElements {
public:
    // None where no accessibility bus is reachable.
    static std::shared_ptr<AtspiAccessibilityElements> open();
    explicit AtspiAccessibilityElements(std::shared_ptr<atspi::Session> session);

    bool isProcessTrusted() const override;
    Executor* readExecutor() const override;
    std::optional<AXValue> attribute(const AXElement& element, std::string_view name) override;
    std::optional<std::vector<std::optional<AXValue>>>
    attributes(const AXElement& element, const std::vector<std::string_view>& names) override;
    std::int32_t setBool(const AXElement& element, std::string_view name, bool value) override;
    AXElement application(std::int32_t pid) override;
    void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

private:
    std::shared_ptr<atspi::Session> session_;
    // The bus's settings as they were before the switch turned them on.
    std::optional<bool> enabledBefore_;
    std::optional<bool> screenReaderBefore_;
};

} // namespace korvu::platform
