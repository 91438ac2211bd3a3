#pragma once

#include "platform/accessibility/AccessibilityElements.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::platform {

// An accessibility service over a tree held in memory: the tests' stand-in for a browser's
// page, and a replay of a tree a probe dumped ("tree.json"). Tests change it between reads
// (values, failures, children) and count what the readers asked.
class AccessibilityTree final : public AccessibilityElements {
public:
    class Node final : public AccessibilityElement {
    public:
        // A value, replacing any failure set for the attribute.
        Node& set(std::string_view name, AXValue value);
        // The attribute answers `code` from now on (reads and sets).
        Node& fail(std::string_view name, std::int32_t code = AXError::attributeUnsupported);
        Node& remove(std::string_view name);
        // "AXChildren" lists these unless it was set or failed explicitly.
        Node& append(std::shared_ptr<Node> child);
        void removeChild(const std::shared_ptr<Node>& child);
        std::vector<std::shared_ptr<Node>>& children() { return children_; }
        // A node that is gone answers nothing, like an element of a closed page.
        bool gone = false;

    private:
        friend class AccessibilityTree;
        explicit Node(const AccessibilityTree* owner) : owner_(owner) {}
        const AccessibilityTree* owner_;
        std::map<std::string, AXValue, std::less<>> values_;
        std::map<std::string, std::int32_t, std::less<>> failures_;
        std::vector<std::shared_ptr<Node>> children_;
        std::uint64_t readEpoch_ = 0;
    };
    using NodePtr = std::shared_ptr<Node>;

    // A node of this tree, in no application yet.
    NodePtr node(std::string_view role = {});
    // The application element of `pid`, made on first use; applications not added this way
    // answer nothing.
    NodePtr addApplication(std::int32_t pid);

    // The nodes of a dump's records (depth-first, "path" "0" the window, "0.2" its third child)
    // under a new window node that becomes the application's only window. Records whose parent
    // is missing are passed over. Throws std::invalid_argument when `records` is not an array.
    NodePtr loadWindow(std::int32_t pid, const nlohmann::json& records);

    bool trusted = true;
    bool isProcessTrusted() const override { return trusted; }
    std::optional<AXValue> attribute(const AXElement& element, std::string_view name) override;
    std::optional<std::vector<std::optional<AXValue>>>
    attributes(const AXElement& element, const std::vector<std::string_view>& names) override;
    std::int32_t setBool(const AXElement& element, std::string_view name, bool value) override;
    AXElement application(std::int32_t pid) override;

    // Requests made (a multi-attribute request is one) and distinct elements asked since the
    // last reset.
    std::size_t requests() const { return requests_; }
    std::size_t elementsRead() const { return elementsRead_; }
    void resetCounts();

private:
    Node* own(const AXElement& element);
    std::optional<AXValue> read(Node& node, std::string_view name) const;

    std::map<std::int32_t, NodePtr> applications_;
    std::size_t requests_ = 0;
    std::size_t elementsRead_ = 0;
    std::uint64_t epoch_ = 1;
};

} // namespace korvu::platform
