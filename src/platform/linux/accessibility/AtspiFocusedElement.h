#pragma once

#include "platform/accessibility/FocusedElement.h"
#include "platform/linux/accessibility/Atspi.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace korvu::platform {

// The keyboard focus through the desktop's accessibility bus (AT-SPI): the focused node of
// the active window, the elements' roles under the Mac names, their editable ancestors,
// values and selections. An element is a number for a node read here; the last numbers given
// stay valid, older ones answer failures.
class AtspiFocusedElement final : public FocusedElement {
public:
    static constexpr std::size_t remembered = 64;

    // None where no accessibility bus is reachable.
    static std::shared_ptr<AtspiFocusedElement> open();
    explicit AtspiFocusedElement(std::shared_ptr<atspi::Session> session);
    ~AtspiFocusedElement() override;

    Executor* readExecutor() const override;

    Value systemWide(std::string_view attribute) override;
    Value application(int processId, std::string_view attribute) override;
    Value element(Element element, std::string_view attribute) override;
    bool isSettable(Element element, std::string_view attribute) override;

private:
    Element remember(atspi::Node node);
    atspi::Node recall(Element element) const;
    Value focusedIn(const atspi::Node& window);

    std::shared_ptr<atspi::Session> session_;
    std::deque<std::pair<Element, atspi::Node>> held_;
    Element next_ = 1;
};

} // namespace korvu::platform
