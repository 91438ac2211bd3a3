/*
 * Answers where the keyboard focus is and what the focused element holds, using an AT-SPI session.
 * A caller first asks system-wide or for an application, gets a number for the node found, and
 * passes that number back to read or test the element. Numbers and nodes sit in a short queue that
 * drops its oldest entries, so a number must be used before many more are given out. A default
 * Value means failure, which is kept apart from a successful look that found nothing.
 */
#include "platform/linux/accessibility/AtspiFocusedElement.h"

#include "core/async/Executor.h"
#include "platform/linux/accessibility/Atspi.h"

#include <atspi/atspi-constants.h>
#include <string>

namespace korvu::platform {
namespace {

using atspi::Node;
using Status = FocusedElement::Status;

// Ends the walk up the parents even if an application's tree loops back on itself.
constexpr int ancestorLimit = 64;

FocusedElement::Value text(std::string value) {
    return {Status::success, std::nullopt, std::move(value)};
}

FocusedElement::Value noValue() {
    return {Status::noValue, std::nullopt, std::nullopt};
}

bool isDocument(int role) {
    return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME;
}

} // namespace

std::shared_ptr<AtspiFocusedElement> AtspiFocusedElement::open() {
    auto session = atspi::Session::get();
    if (!session)
        return nullptr;
    return std::make_shared<AtspiFocusedElement>(std::move(session));
}

AtspiFocusedElement::AtspiFocusedElement(std::shared_ptr<atspi::Session> session)
    : session_(std::move(session)) {}

AtspiFocusedElement::~AtspiFocusedElement() = default;

Executor* AtspiFocusedElement::readExecutor() const {
    return &session_->executor();
}

// Numbers count up from 1, and the same node gets a new one each time. With 64 held, giving out
// number 65 drops number 1.
FocusedElement::Element AtspiFocusedElement::remember(Node node) {
    const Element id = next_++;
    held_.emplace_back(id, std::move(node));
    while (held_.size() > remembered)
        held_.pop_front();
    return id;
}

// Null for a number that was dropped or never given; the callers turn that into a failure.
Node AtspiFocusedElement::recall(Element element) const {
    for (const auto& [id, node] : held_)
        if (id == element)
            return node;
    return nullptr;
}

// The flag separates a search that broke off, a failure, from one that ended without a focused
// node.
FocusedElement::Value AtspiFocusedElement::focusedIn(const Node& window) {
    bool failed = false;
    Node focused = session_->focusedDescendant(window, failed);
    if (failed)
        return {};
    if (!focused)
        return noValue();
    return {Status::success, remember(std::move(focused)), std::nullopt};
}

FocusedElement::Value AtspiFocusedElement::systemWide(std::string_view attribute) {
    if (attribute == "AXFocusedUIElement") {
        // Asked first so that a silent registry is a failure and not a desktop without an active
        // window.
        if (!session_->applications())
            return {};
        bool failed = false;
        Node window = session_->activeWindow(failed);
        if (!window)
            return failed ? Value{} : noValue();
        return focusedIn(window);
    }
    return {};
}

FocusedElement::Value AtspiFocusedElement::application(int processId, std::string_view attribute) {
    Node app = session_->application(processId);
    if (!app)
        return {};
    if (attribute == "AXFocusedWindow") {
        Node window = session_->activeWindow(app);
        if (!window)
            return noValue();
        return {Status::success, remember(std::move(window)), std::nullopt};
    }
    if (attribute == "AXFocusedUIElement") {
        Node window = session_->activeWindow(app);
        return window ? focusedIn(window) : noValue();
    }
    if (attribute == "AXRole")
        return text("AXApplication");
    return {};
}

FocusedElement::Value AtspiFocusedElement::element(Element element, std::string_view attribute) {
    const Node node = recall(element);
    if (!node)
        return {};
    if (attribute == "AXRole") {
        if (auto role = session_->axRoleOf(node))
            return text(std::move(*role));
        return {};
    }
    // A button in a web page passes a document on the way up and gets noValue. One in a plain
    // window reaches the window without passing any and gets a failure.
    if (attribute == "AXEditableAncestor") {
        // The node itself or the nearest ancestor that is editable; within a page an element
        // without one has none, outside pages the attribute does not apply.
        bool inDocument = false;
        Node at = node;
        for (int depth = 0; at && depth < ancestorLimit; ++depth) {
            const std::optional<int> role = session_->role(at);
            if (!role)
                return {};
            if (*role == ATSPI_ROLE_APPLICATION || atspi::isWindowRole(*role))
                break;
            const std::optional<atspi::States> states = session_->states(at);
            if (!states)
                return {};
            if (states->has(ATSPI_STATE_EDITABLE))
                return {Status::success, remember(std::move(at)), std::nullopt};
            inDocument = inDocument || isDocument(*role);
            // Moves up only after the node's own role and states are judged, so the starting node
            // itself can be the answer.
            at = session_->parent(at);
        }
        return inDocument ? noValue() : Value{};
    }
    if (attribute == "AXValue") {
        if (auto value = session_->text(node))
            return text(std::move(*value));
        // No text: a readable role shows the node is alive and just has no value, otherwise the
        // read failed.
        if (!session_->role(node))
            return {};
        return noValue();
    }
    if (attribute == "AXSelectedTextRange") {
        if (auto range = session_->selectedRange(node))
            return text("{" + std::to_string(range->first) + ", " + std::to_string(range->second) +
                        "}");
        return {};
    }
    return {};
}

bool AtspiFocusedElement::isSettable(Element element, std::string_view attribute) {
    const Node node = recall(element);
    if (!node || attribute != "AXValue")
        return false;
    const std::optional<atspi::States> states = session_->states(node);
    // Read-only wins over the tests below, so a node that is both READ_ONLY and EDITABLE is not
    // settable.
    if (!states || states->has(ATSPI_STATE_READ_ONLY))
        return false;
    return states->has(ATSPI_STATE_EDITABLE) || session_->hasEditableText(node);
}

} // namespace korvu::platform
