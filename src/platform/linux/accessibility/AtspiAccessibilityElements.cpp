/*
 * Answers Mac-style attribute requests about the nodes of other applications by asking an AT-SPI
 * session. A request's name is looked up in a table, its element is cast to one of the two private
 * element classes, and read() or readPiece() turns the pair into session calls. Children, parents
 * and windows go back out as new elements, so a reader walks a tree by asking again with what it
 * was given. Missing answers are empty optionals, while writes return an error code. Reads belong
 * on the session's thread; between calls the object itself keeps only the desktop settings saved
 * for the browser switch.
 */
#include "platform/linux/accessibility/AtspiAccessibilityElements.h"

#include "core/async/Executor.h"
#include "core/text/Text.h"
#include "platform/linux/accessibility/Atspi.h"

#include <algorithm>
#include <atspi/atspi-constants.h>

namespace korvu::platform {
namespace {

using atspi::Node;
using atspi::Session;

// What a requested name means, apart from its spelling: "AXEnhancedUserInterface" and
// "AXManualAccessibility" share one enumerator, so the code below handles them together.
enum class Attribute {
    role,
    subrole,
    title,
    description,
    value,
    children,
    parent,
    focused,
    enabled,
    selected,
    position,
    size,
    windows,
    mainWindow,
    focusedWindow,
    focusedElement,
    identifier,
    domIdentifier,
    domClassList,
    enhancedInterface,
};

struct Mapping {
    std::string_view name;
    Attribute attribute;
    std::string_view atspi; // what answers it
};

// The Mac attribute names the readers ask for, and what answers each over AT-SPI.
constexpr Mapping mappings[] = {
    {"AXRole", Attribute::role,
     "the role table (atspi::axRole); text boxes by their line states and \"xml-roles\""},
    {"AXSubrole", Attribute::subrole,
     "landmark and live-region \"xml-roles\" (main → AXLandmarkMain); toggle buttons"},
    {"AXTitle", Attribute::title, "the accessible name"},
    {"AXDescription", Attribute::description, "the accessible description"},
    {"AXValue", Attribute::value,
     "text roles: the Text interface; check boxes: CHECKED or PRESSED; else the Value"},
    {"AXChildren", Attribute::children,
     "the children, and static texts made of the node's own text around them (AtspiText.h)"},
    {"AXParent", Attribute::parent, "the parent"},
    {"AXFocused", Attribute::focused, "the FOCUSED state; set: Component.GrabFocus"},
    {"AXEnabled", Attribute::enabled, "the ENABLED state"},
    {"AXSelected", Attribute::selected, "the SELECTED state"},
    {"AXPosition", Attribute::position, "the Component's extents on the screen, top left"},
    {"AXSize", Attribute::size, "the Component's extents"},
    {"AXWindows", Attribute::windows, "an application's children with a window role"},
    {"AXMainWindow", Attribute::mainWindow, "its window with the ACTIVE state, else the first"},
    {"AXFocusedWindow", Attribute::focusedWindow, "its window with the ACTIVE state"},
    {"AXFocusedUIElement", Attribute::focusedElement, "the FOCUSED node of its active window"},
    {"AXIdentifier", Attribute::identifier, "the \"id\" object attribute, else the AccessibleId"},
    {"AXDOMIdentifier", Attribute::domIdentifier, "the \"id\" object attribute"},
    {"AXDOMClassList", Attribute::domClassList, "the \"class\" object attribute"},
    {"AXEnhancedUserInterface", Attribute::enhancedInterface,
     "an application's: org.a11y.Status IsEnabled and ScreenReaderEnabled (session-wide)"},
    {"AXManualAccessibility", Attribute::enhancedInterface, "the same"},
};

// The match is exact and case-sensitive. An unknown name gives none, which attribute() returns as
// no answer, attributes() as an empty slot and setBool() as an unsupported attribute.
std::optional<Attribute> attributeNamed(std::string_view name) {
    for (const Mapping& mapping : mappings)
        if (mapping.name == name)
            return mapping.attribute;
    return std::nullopt;
}

// A node, or an application by its process id (found on the bus when first read, so it may
// be made before the application registers).
class AtspiElement final : public AccessibilityElement {
public:
    // pid_ stays empty here, so isApplication() is false even when the node is an application's
    // root, as when it was reached through a window's "AXParent".
    explicit AtspiElement(Node node) : node_(std::move(node)) {}
    explicit AtspiElement(std::int32_t pid) : pid_(pid) {}

    Node node(Session& session) const {
        // The lookup runs only while no node is held: a failed one is tried again at the next
        // read, and a found node is kept for the element's life. Nothing locks node_, so calls
        // must stay on the session's thread.
        if (!node_ && pid_)
            node_ = session.application(*pid_);
        return node_;
    }
    bool isApplication() const { return pid_.has_value(); }

private:
    // Mutable because elements are shared as pointers to const, yet the first successful lookup
    // has to be stored.
    mutable Node node_;
    std::optional<std::int32_t> pid_;
};

// A piece of a node's own text, standing as the static text a browser keeps no element for.
// It answers while the node's text there is unchanged; then the readers walk again.
class AtspiTextPiece final : public AccessibilityElement {
public:
    // The stretch carries both its offsets and the text seen there when the children were read;
    // readPiece() needs both to notice a change.
    AtspiTextPiece(Node parent, atspi::TextStretch piece)
        : parent_(std::move(parent)), piece_(std::move(piece)) {}

    const Node& parent() const { return parent_; }
    const atspi::TextStretch& piece() const { return piece_; }

private:
    Node parent_;
    atspi::TextStretch piece_;
};

// A null node becomes a null element rather than an element around nothing, so the "AXParent" read
// can test the result to find that there is no parent.
AXElement wrap(Node node) {
    if (!node)
        return nullptr;
    return std::make_shared<const AtspiElement>(std::move(node));
}

// Gives null for a null element as well as for one of another class, so callers need one test. The
// pointer is borrowed and holds only while the caller's shared pointer does.
const AtspiElement* own(const AXElement& element) {
    return dynamic_cast<const AtspiElement*>(element.get());
}

const AtspiTextPiece* ownPiece(const AXElement& element) {
    return dynamic_cast<const AtspiTextPiece*>(element.get());
}

// Unreadable attributes and a missing key both become an empty string here, because the subrole
// lookup takes a plain string; objectAttribute() keeps the absence visible instead.
std::string xmlRoles(Session& session, const Node& node) {
    auto attributes = session.attributes(node);
    if (!attributes)
        return {};
    auto found = attributes->find("xml-roles");
    return found == attributes->end() ? std::string() : found->second;
}

// A key that is present with an empty value returns an empty string, not none. The identifier read
// therefore tests for emptiness itself.
std::optional<std::string> objectAttribute(Session& session, const Node& node,
                                           std::string_view key) {
    auto attributes = session.attributes(node);
    if (!attributes)
        return std::nullopt;
    auto found = attributes->find(key);
    if (found == attributes->end())
        return std::nullopt;
    return found->second;
}

// None means the states could not be read; false means they were read and lack this one. Callers
// test the optional and not the flag, so an unfocused node answers false instead of nothing.
std::optional<bool> state(Session& session, const Node& node, int which) {
    auto states = session.states(node);
    if (!states)
        return std::nullopt;
    return states->has(which);
}

// Decides two things that must agree: read() gives these roles their text as "AXValue", and
// composedChildren() then adds no text pieces for them. Otherwise a reader would meet the same
// text twice.
bool isTextRole(std::string_view role) {
    return role == "AXStaticText" || role == "AXTextField" || role == "AXTextArea" ||
           role == "AXComboBox" || role == "AXSearchField";
}

// The node's children among the pieces of its own text, in document order. Text roles keep
// their text as their value.
std::vector<AXElement> composedChildren(Session& session, const Node& node,
                                        std::vector<Node> children) {
    // The fallback without text pieces. It moves the nodes out of children, so it may run only as
    // the last step before returning.
    const auto plain = [&] {
        std::vector<AXElement> elements;
        elements.reserve(children.size());
        for (Node& child : children)
            elements.push_back(wrap(std::move(child)));
        return elements;
    };
    // No lines, or nothing but embedded objects, leaves no own text to place. all_of() also holds
    // for an empty list, so a node with empty text takes this way out before its role is asked.
    std::optional<std::vector<atspi::TextStretch>> lines = session.textLines(node);
    if (!lines || std::all_of(lines->begin(), lines->end(),
                              [](const atspi::TextStretch& line) { return line.embedded; }))
        return plain();
    // An unreadable role also falls back to the plain children, so the walk can still go on below
    // this node.
    const std::optional<int> role = session.role(node);
    if (!role || isTextRole(atspi::axRole(*role)))
        return plain();
    // The callback reads a child's text by its index, so children must still hold its nodes here.
    // Each result's index points into lines when its line flag is set, and into children
    // otherwise.
    const std::vector<atspi::Placed> placed = atspi::placeChildren(
        *lines, children.size(), [&](std::size_t i) { return session.text(children[i]); });
    std::vector<AXElement> elements;
    for (const atspi::Placed& place : placed) {
        if (!place.line) {
            elements.push_back(wrap(children[place.index]));
            continue;
        }
        // One line can yield several pieces. Each keeps this node as its parent, since its value
        // and frame are later read from the parent's text by offset.
        for (atspi::TextStretch& piece : session.textPieces(node, (*lines)[place.index]))
            elements.push_back(std::make_shared<const AtspiTextPiece>(node, std::move(piece)));
    }
    return elements;
}

// Role, children and parent are answered from what the piece holds; value and frame are asked of
// the parent node over the piece's range.
std::optional<AXValue> readPiece(Session& session, const AtspiTextPiece& piece,
                                 Attribute attribute) {
    const atspi::TextStretch& stretch = piece.piece();
    switch (attribute) {
    case Attribute::role:
        return std::string("AXStaticText");
    case Attribute::value: {
        // The range is read again and compared with the text kept at creation. With AT-SPI's
        // exclusive end offsets, "world" at 6 to 11 of "hello world" becomes "llo w" once "say "
        // is put in front, and the answer is none.
        const std::optional<std::string> now =
            session.textRange(piece.parent(), stretch.start, stretch.end);
        if (!now || *now != stretch.text)
            return std::nullopt;
        // Trimmed only after the comparison: the kept text may have white space at its ends, and
        // comparing a trimmed copy with it would then fail.
        return Text::trimmingWhitespaceAndNewlines(*now);
    }
    // An empty list and not none, so a walker sees a leaf and not a failed read.
    case Attribute::children:
        return std::vector<AXElement>{};
    case Attribute::parent:
        return wrap(piece.parent());
    case Attribute::position:
    case Attribute::size: {
        const std::optional<Rect> frame =
            session.textExtents(piece.parent(), stretch.start, stretch.end);
        if (!frame)
            return std::nullopt;
        if (attribute == Attribute::position)
            return frame->origin;
        return frame->size;
    }
    default:
        return std::nullopt;
    }
}

// None means the node is no application or could not be read; an empty list means an application
// without windows. An empty role is unequal to the constant too, so a failed role read ends at the
// first test. Children whose role cannot be read are left out.
std::optional<std::vector<Node>> windowsOf(Session& session, const Node& application) {
    if (session.role(application) != ATSPI_ROLE_APPLICATION)
        return std::nullopt;
    auto children = session.children(application);
    if (!children)
        return std::nullopt;
    std::vector<Node> windows;
    for (Node& child : *children)
        if (auto role = session.role(child); role && atspi::isWindowRole(*role))
            windows.push_back(std::move(child));
    return windows;
}

// The node may be null for the enhanced-interface attribute alone, which looks at the element
// instead; the other cases pass it straight to the session.
std::optional<AXValue> read(Session& session, const AtspiElement& element, const Node& node,
                            Attribute attribute) {
    switch (attribute) {
    case Attribute::role:
        // The dereferenced optional is not a plain local name, so without std::move the string
        // would be copied into the result. The same holds for the string cases below.
        if (auto name = session.axRoleOf(node))
            return std::move(*name);
        return std::nullopt;
    case Attribute::subrole: {
        const std::optional<int> role = session.role(node);
        if (!role)
            return std::nullopt;
        // An empty view stands for a role without a subrole and is turned into none, so readers
        // never see an empty "AXSubrole".
        const std::string_view subrole = atspi::axSubrole(*role, xmlRoles(session, node));
        if (subrole.empty())
            return std::nullopt;
        return std::string(subrole);
    }
    case Attribute::title:
        if (auto name = session.name(node))
            return std::move(*name);
        return std::nullopt;
    case Attribute::description:
        if (auto description = session.description(node))
            return std::move(*description);
        return std::nullopt;
    case Attribute::value: {
        const std::optional<int> role = session.role(node);
        if (!role)
            return std::nullopt;
        // Tested before the text and number cases, as these roles carry their value in their
        // states. A toggle button with PRESSED but not CHECKED answers 1.0; with neither, 0.0.
        if (*role == ATSPI_ROLE_CHECK_BOX || *role == ATSPI_ROLE_TOGGLE_BUTTON ||
            *role == ATSPI_ROLE_RADIO_BUTTON) {
            // Toggle buttons (GTK's, a page's aria-pressed) are pressed rather than checked.
            const std::optional<atspi::States> states = session.states(node);
            if (!states)
                return std::nullopt;
            const bool on = states->has(ATSPI_STATE_CHECKED) || states->has(ATSPI_STATE_PRESSED);
            return on ? 1.0 : 0.0;
        }
        if (isTextRole(atspi::axRole(*role))) {
            // Text that is present but empty is returned as it is; the fallback below runs only
            // when no text could be read.
            if (auto text = session.text(node))
                return std::move(*text);
            // Only labels and static texts fall back to their name, which is what they show. For
            // an entry the name is its label, and returning it would pass the label off as typed
            // text.
            if (*role == ATSPI_ROLE_LABEL || *role == ATSPI_ROLE_STATIC)
                if (auto name = session.name(node))
                    return std::move(*name);
            return std::nullopt;
        }
        if (auto number = session.currentValue(node))
            return *number;
        return std::nullopt;
    }
    // None reports a failed read, while a node that has no children gives an empty list unless its
    // own text adds pieces.
    case Attribute::children: {
        auto children = session.children(node);
        if (!children)
            return std::nullopt;
        return composedChildren(session, node, std::move(*children));
    }
    case Attribute::parent:
        if (AXElement parent = wrap(session.parent(node)))
            return parent;
        return std::nullopt;
    case Attribute::focused:
        if (auto on = state(session, node, ATSPI_STATE_FOCUSED))
            return *on;
        return std::nullopt;
    case Attribute::enabled:
        if (auto on = state(session, node, ATSPI_STATE_ENABLED))
            return *on;
        return std::nullopt;
    case Attribute::selected:
        if (auto on = state(session, node, ATSPI_STATE_SELECTED))
            return *on;
        return std::nullopt;
    case Attribute::position:
        if (auto frame = session.extents(node))
            return frame->origin;
        return std::nullopt;
    case Attribute::size:
        if (auto frame = session.extents(node))
            return frame->size;
        return std::nullopt;
    case Attribute::windows: {
        auto windows = windowsOf(session, node);
        if (!windows)
            return std::nullopt;
        std::vector<AXElement> elements;
        for (Node& window : *windows)
            elements.push_back(wrap(std::move(window)));
        return elements;
    }
    case Attribute::mainWindow: {
        if (session.role(node) != ATSPI_ROLE_APPLICATION)
            return std::nullopt;
        if (Node active = session.activeWindow(node))
            return wrap(std::move(active));
        auto windows = windowsOf(session, node);
        if (!windows || windows->empty())
            return std::nullopt;
        return wrap(std::move(windows->front()));
    }
    case Attribute::focusedWindow:
        if (session.role(node) != ATSPI_ROLE_APPLICATION)
            return std::nullopt;
        if (Node active = session.activeWindow(node))
            return wrap(std::move(active));
        return std::nullopt;
    case Attribute::focusedElement: {
        if (session.role(node) != ATSPI_ROLE_APPLICATION)
            return std::nullopt;
        Node active = session.activeWindow(node);
        bool failed = false;
        // Without an active window the search is skipped. A failed search and one that finds
        // nothing both end as none, since the result has no room for the difference.
        if (Node focused = active ? session.focusedDescendant(active, failed) : nullptr)
            return wrap(std::move(focused));
        return std::nullopt;
    }
    case Attribute::identifier:
        // A page's element id first: WebKit's accessible ids are its own node numbers.
        if (auto id = objectAttribute(session, node, "id"); id && !id->empty())
            return std::move(*id);
        // Reached when the object attribute is missing or empty; an empty id here counts as none
        // as well.
        if (auto id = session.accessibleId(node); id && !id->empty())
            return std::move(*id);
        return std::nullopt;
    case Attribute::domIdentifier:
        if (auto id = objectAttribute(session, node, "id"))
            return std::move(*id);
        return std::nullopt;
    case Attribute::domClassList:
        if (auto classes = objectAttribute(session, node, "class"))
            return std::move(*classes);
        return std::nullopt;
    // The setting belongs to the session, but only an element made from a process id carries it.
    // Both properties must be readable, and the answer is true only when both are on.
    case Attribute::enhancedInterface: {
        if (!element.isApplication())
            return std::nullopt;
        const std::optional<bool> enabled = session.statusProperty("IsEnabled");
        const std::optional<bool> reader = session.statusProperty("ScreenReaderEnabled");
        if (!enabled || !reader)
            return std::nullopt;
        return *enabled && *reader;
    }
    }
    return std::nullopt;
}

} // namespace

// Gives null when there is no session, so callers must test the result before using it.
std::shared_ptr<AtspiAccessibilityElements> AtspiAccessibilityElements::open() {
    auto session = Session::get();
    if (!session)
        return nullptr;
    return std::make_shared<AtspiAccessibilityElements>(std::move(session));
}

AtspiAccessibilityElements::AtspiAccessibilityElements(std::shared_ptr<atspi::Session> session)
    : session_(std::move(session)) {}

// On the session's thread the registry is asked now, and even an empty list of applications counts
// as an answer. Elsewhere the last known answer is returned at once and a new request is queued,
// so a change shows up only in a later call. The queued job holds its own reference to the
// session, which keeps it alive should this object go first.
bool AtspiAccessibilityElements::isProcessTrusted() const {
    if (session_->onThread())
        return session_->applications().has_value();
    session_->executor().post([session = session_] { session->applications(); });
    return session_->registryAnswered();
}

// The executor is the session's and is only lent, so it must not be used after the session is
// gone.
Executor* AtspiAccessibilityElements::readExecutor() const {
    return &session_->executor();
}

std::optional<AXValue> AtspiAccessibilityElements::attribute(const AXElement& element,
                                                             std::string_view name) {
    // Qualified because the new variable already hides the function of the same name within its
    // own initializer.
    const AtspiElement* own = platform::own(element);
    const std::optional<Attribute> attribute = attributeNamed(name);
    if (!attribute)
        return std::nullopt;
    if (const AtspiTextPiece* piece = ownPiece(element)) {
        return readPiece(*session_, *piece, *attribute);
    }
    if (!own)
        return std::nullopt;
    // The switch is the session's, so it answers before the browser has registered.
    if (*attribute == Attribute::enhancedInterface)
        return read(*session_, *own, nullptr, *attribute);
    const Node node = own->node(*session_);
    if (!node)
        return std::nullopt;
    return read(*session_, *own, node, *attribute);
}

// Resolves the node once and answers the names in order, one slot for each. A single unknown name
// or failed read leaves its slot empty without spoiling the others.
std::optional<std::vector<std::optional<AXValue>>>
AtspiAccessibilityElements::attributes(const AXElement& element,
                                       const std::vector<std::string_view>& names) {
    const AtspiElement* own = platform::own(element);
    const AtspiTextPiece* piece = ownPiece(element);
    if (!own && !piece)
        return std::nullopt;
    const Node node = own ? own->node(*session_) : piece->parent();
    if (!node)
        return std::nullopt;
    std::vector<std::optional<AXValue>> answers;
    answers.reserve(names.size());
    // Tells a live node with nothing to say from one that is gone. Asking a live node only for an
    // unknown name gives one empty slot; for an ended application the role read fails too, and the
    // whole request gives none.
    bool any = false;
    for (std::string_view name : names) {
        const std::optional<Attribute> attribute = attributeNamed(name);
        // The empty slot keeps the positions of answers and names in step.
        if (!attribute)
            answers.emplace_back();
        else if (piece)
            answers.push_back(readPiece(*session_, *piece, *attribute));
        else
            answers.push_back(read(*session_, *own, node, *attribute));
        any = any || answers.back().has_value();
    }
    // Nothing answered: a node that is gone fails the whole request.
    if (!any && !session_->role(node))
        return std::nullopt;
    return answers;
}

// The tests run from what needs no request to what does: pieces and foreign elements are turned
// away first, the switch needs no node, and only then is the node looked up.
std::int32_t AtspiAccessibilityElements::setBool(const AXElement& element, std::string_view name,
                                                 bool value) {
    if (ownPiece(element))
        return AXError::attributeUnsupported;
    const AtspiElement* own = platform::own(element);
    if (!own)
        return AXError::illegalArgument;
    const std::optional<Attribute> attribute = attributeNamed(name);
    // An unknown name leaves the optional empty, which equals no enumerator, so it passes both
    // comparisons and reaches the end of the method.
    if (attribute == Attribute::enhancedInterface) {
        if (!own->isApplication())
            return AXError::attributeUnsupported;
        if (value) {
            // Saved only by the first switch-on. With both settings off, a second one would
            // otherwise save true and true, and switching off would leave them on. When the
            // setting cannot be read, nothing is saved or changed.
            if (!screenReaderBefore_) {
                const std::optional<bool> reader = session_->statusProperty("ScreenReaderEnabled");
                if (!reader)
                    return AXError::cannotComplete;
                screenReaderBefore_ = reader;
                // An unreadable IsEnabled counts as off.
                enabledBefore_ = session_->statusProperty("IsEnabled").value_or(false);
            }
            // The second property is written only if the first write succeeded. The saved values
            // stay in either case, so switching off can still put them back.
            const bool set = session_->setStatusProperty("IsEnabled", true) &&
                             session_->setStatusProperty("ScreenReaderEnabled", true);
            return set ? AXError::success : AXError::cannotComplete;
        }
        // Off: back to what the desktop had before the switch was turned on.
        const bool enabled = enabledBefore_.value_or(false);
        const bool reader = screenReaderBefore_.value_or(false);
        const bool set = session_->setStatusProperty("ScreenReaderEnabled", reader) &&
                         session_->setStatusProperty("IsEnabled", enabled);
        // Forgotten so that the next switch-on saves the desktop's settings afresh.
        screenReaderBefore_.reset();
        enabledBefore_.reset();
        return set ? AXError::success : AXError::cannotComplete;
    }
    const Node node = own->node(*session_);
    if (!node)
        return AXError::invalidElement;
    if (attribute == Attribute::focused) {
        // Focus can be given to a node but not taken from it.
        if (!value)
            return AXError::attributeUnsupported;
        return session_->grabFocus(node) ? AXError::success : AXError::cannotComplete;
    }
    // The role is read only to see whether the node still answers: a gone node is an invalid
    // element, a live one merely lacks a settable attribute of this name.
    if (!session_->role(node))
        return AXError::invalidElement;
    return AXError::attributeUnsupported;
}

// Makes no request and does not check the id; a process that is not on the bus shows up only when
// the element is read.
AXElement AtspiAccessibilityElements::application(std::int32_t pid) {
    return std::make_shared<const AtspiElement>(pid);
}

// The deadline is handed to the session, so it is not tied to one element or one request.
void AtspiAccessibilityElements::setReadDeadline(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (session_)
        session_->setReadDeadline(deadline);
}

} // namespace korvu::platform
