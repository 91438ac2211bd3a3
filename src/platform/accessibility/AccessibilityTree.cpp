/*
 * Answers accessibility requests from nodes in memory, each holding a map of values, a map of
 * failure codes and a list of children. Requests for attributes pass through own(), which counts
 * them and turns away elements that can't answer; read() then looks for a failure, a stored value
 * and, for the children attribute, the child list, in that order. Nodes can be built one by one or
 * from a dump with loadWindow(), which hangs the finished window on an application node.
 */
#include "platform/accessibility/AccessibilityTree.h"

#include <stdexcept>

namespace korvu::platform {

using Node = AccessibilityTree::Node;

Node& Node::set(std::string_view name, AXValue value) {
    // read() looks at failures before values, so a failure left here would hide the new value.
    failures_.erase(std::string(name));
    values_.insert_or_assign(std::string(name), std::move(value));
    return *this;
}

Node& Node::fail(std::string_view name, std::int32_t code) {
    // A value stored earlier stays in its map, hidden until set() or remove() clears the failure.
    failures_.insert_or_assign(std::string(name), code);
    return *this;
}

Node& Node::remove(std::string_view name) {
    failures_.erase(std::string(name));
    values_.erase(std::string(name));
    return *this;
}

Node& Node::append(std::shared_ptr<Node> child) {
    children_.push_back(std::move(child));
    return *this;
}

void Node::removeChild(const std::shared_ptr<Node>& child) {
    std::erase(children_, child);
}

AccessibilityTree::NodePtr AccessibilityTree::node(std::string_view role) {
    // The constructor is private to Node and its friend, which std::make_shared could not call.
    NodePtr made(new Node(this));
    if (!role.empty())
        made->set("AXRole", std::string(role));
    return made;
}

AccessibilityTree::NodePtr AccessibilityTree::addApplication(std::int32_t pid) {
    // Indexing inserts a null pointer for a new pid, and the reference lets the new node fill that
    // slot.
    NodePtr& app = applications_[pid];
    if (!app)
        app = node("AXApplication");
    return app;
}

// Works in one pass, so a parent's record must come before its children's. A skipped record never
// enters byPath, so its descendants are skipped too.
AccessibilityTree::NodePtr AccessibilityTree::loadWindow(std::int32_t pid,
                                                         const nlohmann::json& records) {
    if (!records.is_array())
        throw std::invalid_argument("a tree dump is an array of records");
    NodePtr window = node();
    std::map<std::string, NodePtr, std::less<>> byPath;
    const auto text = [](const nlohmann::json& record, const char* key) -> const std::string* {
        auto it = record.find(key);
        return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    static constexpr std::pair<const char*, const char*> textAttributes[] = {
        {"role", "AXRole"},   {"subrole", "AXSubrole"},         {"title", "AXTitle"},
        {"value", "AXValue"}, {"description", "AXDescription"}, {"identifier", "AXIdentifier"}};
    for (const nlohmann::json& record : records) {
        const std::string* path = record.is_object() ? text(record, "path") : nullptr;
        if (!path)
            continue;
        NodePtr target;
        if (*path == "0") {
            target = window;
        } else {
            // For "0.2" the last dot is at index 1, so the parent is "0"; a path without a dot,
            // other than "0", has no parent and is skipped.
            const std::size_t dot = path->rfind('.');
            auto parent =
                dot == std::string::npos ? byPath.end() : byPath.find(path->substr(0, dot));
            if (parent == byPath.end())
                continue;
            target = node();
            // Children keep the order of the records; the last number of the path does not place
            // them.
            parent->second->append(target);
        }
        byPath.insert_or_assign(*path, target);
        for (const auto& [key, attribute] : textAttributes)
            if (const std::string* value = text(record, key))
                target->set(attribute, *value);
        auto frame = record.find("frame");
        if (frame != record.end() && frame->is_object()) {
            // A missing or non-numeric coordinate reads as 0, so a frame object yields both a
            // position and a size.
            const auto number = [&](const char* key) {
                auto it = frame->find(key);
                return it != frame->end() && it->is_number() ? it->get<double>() : 0.0;
            };
            target->set("AXPosition", Point{number("x"), number("y")});
            target->set("AXSize", Size{number("width"), number("height")});
        }
    }
    NodePtr app = addApplication(pid);
    app->set("AXWindows", std::vector<AXElement>{window});
    return window;
}

// Counts the request even when it is refused. A null or foreign element, or an untrusted process,
// gives null before the element is counted; a gone node is counted first and then refused.
Node* AccessibilityTree::own(const AXElement& element) {
    ++requests_;
    auto* node = dynamic_cast<Node*>(const_cast<AccessibilityElement*>(element.get()));
    if (!node || node->owner_ != this || !trusted)
        return nullptr;
    // Nodes start at epoch 0 and the tree at 1, so a node's first request counts it, and repeats
    // in the same epoch do not.
    if (node->readEpoch_ != epoch_) {
        node->readEpoch_ = epoch_;
        ++elementsRead_;
    }
    return node->gone ? nullptr : node;
}

std::optional<AXValue> AccessibilityTree::read(Node& node, std::string_view name) const {
    if (node.failures_.contains(name))
        return std::nullopt;
    if (auto it = node.values_.find(name); it != node.values_.end())
        return it->second;
    // Builds a new list on each read, so a list already handed out does not follow later changes
    // to the children.
    if (name == "AXChildren")
        return std::vector<AXElement>(node.children_.begin(), node.children_.end());
    return std::nullopt;
}

std::optional<AXValue> AccessibilityTree::attribute(const AXElement& element,
                                                    std::string_view name) {
    Node* node = own(element);
    return node ? read(*node, name) : std::nullopt;
}

std::optional<std::vector<std::optional<AXValue>>>
AccessibilityTree::attributes(const AXElement& element,
                              const std::vector<std::string_view>& names) {
    // Asked once for the whole list, which makes it one request. A refused element gives no list
    // at all, while an attribute without an answer leaves an empty slot at its name's position.
    Node* node = own(element);
    if (!node)
        return std::nullopt;
    std::vector<std::optional<AXValue>> answers;
    answers.reserve(names.size());
    for (std::string_view name : names)
        answers.push_back(read(*node, name));
    return answers;
}

std::int32_t AccessibilityTree::setBool(const AXElement& element, std::string_view name,
                                        bool value) {
    Node* node = own(element);
    if (!node)
        return trusted ? AXError::invalidElement : AXError::apiDisabled;
    if (auto it = node->failures_.find(name); it != node->failures_.end())
        return it->second;
    node->values_.insert_or_assign(std::string(name), value);
    return AXError::success;
}

AXElement AccessibilityTree::application(std::int32_t pid) {
    if (auto it = applications_.find(pid); it != applications_.end())
        return it->second;
    // An unknown pid gets a fresh node marked gone instead of null. It is not stored, so a later
    // addApplication() makes a different node.
    NodePtr stale = node();
    stale->gone = true;
    return stale;
}

void AccessibilityTree::resetCounts() {
    requests_ = 0;
    elementsRead_ = 0;
    // Moving the epoch makes every node count as unread again without visiting them.
    ++epoch_;
}

} // namespace korvu::platform
