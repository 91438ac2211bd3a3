#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace korvu {
class Executor;
}

namespace korvu::platform {

// Reads the accessibility attributes around the keyboard focus: the system-wide element's,
// an application's and one element's, by attribute name ("AXFocusedUIElement", "AXRole",
// "AXEditableAncestor", "AXValue", "AXSelectedTextRange", "AXFocusedWindow").
class FocusedElement {
public:
    using Element = std::uint64_t;
    // How a read ended: a value, the service's "no value" answer, or another failure.
    enum class Status { success, noValue, failure };
    struct Value {
        Status status = Status::failure;
        std::optional<Element> element;  // an attribute holding an element
        std::optional<std::string> text; // an attribute holding text
    };

    virtual ~FocusedElement() = default;
    // Where the reads must run (see readThrough); none: anywhere, in place.
    virtual Executor* readExecutor() const { return nullptr; }
    virtual Value systemWide(std::string_view attribute) = 0;
    virtual Value application(int processId, std::string_view attribute) = 0;
    virtual Value element(Element element, std::string_view attribute) = 0;
    virtual bool isSettable(Element element, std::string_view attribute) = 0;
};

// A table of answers for tests: what is not in it fails with `Status::failure`.
class FakeFocusedElement final : public FocusedElement {
public:
    std::map<std::string, Value, std::less<>> systemAnswers;
    std::map<std::pair<int, std::string>, Value> applicationAnswers;
    std::map<std::pair<Element, std::string>, Value> elementAnswers;
    std::set<std::pair<Element, std::string>> settable;
    int reads = 0;

    Value systemWide(std::string_view attribute) override {
        ++reads;
        auto found = systemAnswers.find(attribute);
        return found == systemAnswers.end() ? Value{} : found->second;
    }
    Value application(int processId, std::string_view attribute) override {
        ++reads;
        auto found = applicationAnswers.find({processId, std::string(attribute)});
        return found == applicationAnswers.end() ? Value{} : found->second;
    }
    Value element(Element e, std::string_view attribute) override {
        ++reads;
        auto found = elementAnswers.find({e, std::string(attribute)});
        return found == elementAnswers.end() ? Value{} : found->second;
    }
    bool isSettable(Element e, std::string_view attribute) override {
        ++reads;
        return settable.contains({e, std::string(attribute)});
    }
};

// A machine without an accessibility service: every read fails.
class HeadlessFocusedElement final : public FocusedElement {
public:
    Value systemWide(std::string_view) override { return {}; }
    Value application(int, std::string_view) override { return {}; }
    Value element(Element, std::string_view) override { return {}; }
    bool isSettable(Element, std::string_view) override { return false; }
};

} // namespace korvu::platform
