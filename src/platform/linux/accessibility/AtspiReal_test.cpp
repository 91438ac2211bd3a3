/*
 * Runs the accessibility classes against a real GTK test program on a private desktop's bus. The
 * fixture opens both readers, starts the program and waits until its window is listed; each test
 * then does its reads inside on(), which hands the body to the accessibility thread. The tests
 * cover the tree, deadlines, hung and ended programs, focus, the browser switch and very long
 * texts. Effects that arrive from the other process in their own time are polled for with
 * eventually().
 */
#include "core/async/Executor.h"
#include "platform/linux/accessibility/Atspi.h"
#include "platform/linux/accessibility/AtspiAccessibilityElements.h"
#include "platform/linux/accessibility/AtspiFocusedElement.h"
#include "platform/linux/accessibility/testing/TreeApp.h"

#include <atspi/atspi-constants.h>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>

namespace korvu::platform {
namespace {

using testing::eventually;
using testing::there;
using testing::TreeApp;

// Folds a failed read and a value of another type into none, so an expectation on the result
// checks the type as well.
template <typename T> std::optional<T> as(const std::optional<AXValue>& value) {
    if (!value)
        return std::nullopt;
    if (const T* typed = std::get_if<T>(&*value))
        return *typed;
    return std::nullopt;
}

// The marker makes a failed read differ from an empty string and shows up in the failure message.
std::string text(AccessibilityElements& ax, const AXElement& element, std::string_view name) {
    return as<std::string>(ax.attribute(element, name)).value_or("<none>");
}

// A failed read looks like a leaf here, so tests about failure ask for the attribute directly.
std::vector<AXElement> children(AccessibilityElements& ax, const AXElement& element) {
    return as<std::vector<AXElement>>(ax.attribute(element, "AXChildren"))
        .value_or(std::vector<AXElement>{});
}

// The first element under `root` (itself included) for which `match` holds, depth first.
AXElement find(AccessibilityElements& ax, const AXElement& root,
               const std::function<bool(const AXElement&)>& match, int depth = 0) {
    if (match(root))
        return root;
    // The root has depth 0, so elements down to depth 31 are still matched but those at 31 are not
    // opened. This bounds the walk on a tree that does not end.
    if (depth > 30)
        return nullptr;
    for (const AXElement& child : children(ax, root))
        if (AXElement found = find(ax, child, match, depth + 1))
            return found;
    return nullptr;
}

// An empty title matches any title. The matcher refers to ax without owning it, so it must not
// outlive the reader.
std::function<bool(const AXElement&)> withRole(AccessibilityElements& ax, std::string role,
                                               std::string title = {}) {
    return [&ax, role, title](const AXElement& e) {
        return text(ax, e, "AXRole") == role && (title.empty() || text(ax, e, "AXTitle") == title);
    };
}

// Against the test GTK window on the private desktop's accessibility bus.
class AtspiReal : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can use the
    // fields without checking them again.
    void SetUp() override {
        if (!TreeApp::available())
            GTEST_SKIP() << "no private desktop (run by the ctest case accessibility_real_tree)";
        elements = AtspiAccessibilityElements::open();
        focus = AtspiFocusedElement::open();
        ASSERT_TRUE(elements) << "the private desktop's accessibility bus is not reachable";
        ASSERT_TRUE(focus);
        app = std::make_unique<TreeApp>();
        ASSERT_GT(app->pid(), 0);
        pid = app->pid();
        // Made before the program has registered; the element looks its process up again at each
        // read until it is found.
        application = elements->application(pid);
        // Registered and its window listed, about half a second after start.
        on([&] {
            // A failed assertion inside a lambda leaves only the lambda. The test of window after
            // the block is what stops the set-up if this wait runs out.
            ASSERT_TRUE(eventually([&] {
                auto windows =
                    as<std::vector<AXElement>>(elements->attribute(application, "AXWindows"));
                return windows && !windows->empty();
            }));
            window =
                as<std::vector<AXElement>>(elements->attribute(application, "AXWindows"))->front();
        });
        ASSERT_TRUE(window);
    }

    // Every read is made on the accessibility thread.
    void on(const std::function<void()>& body) { there(elements->readExecutor(), body); }

    std::shared_ptr<AtspiAccessibilityElements> elements;
    std::shared_ptr<AtspiFocusedElement> focus;
    std::unique_ptr<TreeApp> app;
    std::int32_t pid = 0;
    AXElement application;
    // The first window listed, where the searches in the tests start.
    AXElement window;
};

TEST_F(AtspiReal, ReadsTheWindowsTreeUnderTheMacNames) {
    on([&] {
        EXPECT_TRUE(elements->isProcessTrusted());
        EXPECT_EQ(text(*elements, application, "AXRole"), "AXApplication");
        EXPECT_EQ(text(*elements, window, "AXRole"), "AXWindow");
        EXPECT_EQ(text(*elements, window, "AXTitle"), "Zoom Meeting");
        EXPECT_EQ(as<AXElement>(elements->attribute(application, "AXMainWindow")) != nullptr, true);

        AXElement list =
            find(*elements, window, withRole(*elements, "AXList", "Participants list"));
        ASSERT_TRUE(list);
        const std::vector<AXElement> rows = children(*elements, list);
        // Asserted and not just expected, because the loop below uses the row number as an index
        // into the three expected entries.
        ASSERT_EQ(rows.size(), 3U);
        // Each row's texts, as the readers see them through "AXValue".
        const std::vector<std::vector<std::string>> expected{
            {"Ada Lovelace", "Host"}, {"Grace Hopper (Me)"}, {"Alan Turing", "Recording"}};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::vector<std::string> texts;
            // Held in a std::function so that the lambda can call itself by name. It gathers texts
            // in document order whatever boxes lie between a row and its labels.
            std::function<void(const AXElement&)> collect = [&](const AXElement& e) {
                if (text(*elements, e, "AXRole") == "AXStaticText")
                    texts.push_back(text(*elements, e, "AXValue"));
                for (const AXElement& child : children(*elements, e))
                    collect(child);
            };
            collect(rows[i]);
            EXPECT_EQ(texts, expected[i]) << "row " << i;
        }

        // No title is given, so this takes the first text field in the window.
        AXElement entry = find(*elements, window, withRole(*elements, "AXTextField"));
        ASSERT_TRUE(entry);
        EXPECT_EQ(text(*elements, entry, "AXValue"), "hello world");
        AXElement parent = as<AXElement>(elements->attribute(entry, "AXParent")).value_or(nullptr);
        ASSERT_TRUE(parent);
        EXPECT_EQ(text(*elements, parent, "AXRole"), "AXGroup");

        // Several names in one request, in order; an unknown name alone answers none.
        auto answers = elements->attributes(entry, {"AXRole", "AXNoSuchThing", "AXValue"});
        ASSERT_TRUE(answers);
        ASSERT_EQ(answers->size(), 3U);
        EXPECT_EQ(as<std::string>((*answers)[0]), "AXTextField");
        EXPECT_FALSE((*answers)[1]);
        EXPECT_EQ(as<std::string>((*answers)[2]), "hello world");

        auto size = as<Size>(elements->attribute(window, "AXSize"));
        ASSERT_TRUE(size);
        EXPECT_GT(size->width, 0);
        EXPECT_GT(size->height, 0);
        EXPECT_TRUE(as<Point>(elements->attribute(entry, "AXPosition")));
    });
}

// A children read is one request per child: past the caller's deadline it gives up.
TEST_F(AtspiReal, AChildrenReadPastTheReadDeadlineFails) {
    // Three deadlines are tried on the same list: 1 ms in the past must fail, 30 s ahead and none
    // at all must read the three rows. The case without a deadline comes last, so none is left set
    // for the role read after the loop.
    on([&] {
        AXElement list =
            find(*elements, window, withRole(*elements, "AXList", "Participants list"));
        ASSERT_TRUE(list);
        const auto now = std::chrono::steady_clock::now();
        struct Case {
            std::optional<std::chrono::steady_clock::time_point> deadline;
            bool read;
        };
        for (const Case& c :
             {Case{now - std::chrono::milliseconds(1), false},
              Case{now + std::chrono::seconds(30), true}, Case{std::nullopt, true}}) {
            elements->setReadDeadline(c.deadline);
            const auto rows = as<std::vector<AXElement>>(elements->attribute(list, "AXChildren"));
            EXPECT_EQ(rows.has_value(), c.read);
            if (rows) {
                EXPECT_EQ(rows->size(), 3U);
            }
        }
        EXPECT_EQ(text(*elements, list, "AXRole"), "AXList") << "the list is still asked";
    });
}

TEST_F(AtspiReal, AToggleButtonPressedThroughItsActionReadsPressed) {
    on([&] {
        ASSERT_TRUE(find(*elements, window, withRole(*elements, "AXButton", "Captions")));
        // Pressed through its action, as an assistive tool would; GTK 4.8 shows a toggle button as
        // a push button with the PRESSED state.
        auto session = atspi::Session::get();
        atspi::Node root = session->application(pid);
        ASSERT_TRUE(root);
        // A depth-first search over raw nodes, as find() works on elements. A failed children read
        // counts as no children, and the depth is bounded in the same way.
        std::function<atspi::Node(const atspi::Node&, int)> search = [&](const atspi::Node& node,
                                                                         int depth) -> atspi::Node {
            if (session->role(node) == ATSPI_ROLE_PUSH_BUTTON && session->name(node) == "Captions")
                return node;
            if (depth > 30)
                return nullptr;
            for (const atspi::Node& child :
                 session->children(node).value_or(std::vector<atspi::Node>{}))
                if (atspi::Node found = search(child, depth + 1))
                    return found;
            return nullptr;
        };
        atspi::Node toggle = search(root, 0);
        ASSERT_TRUE(toggle);
        const auto pressed = [&] {
            auto states = session->states(toggle);
            return states && states->has(ATSPI_STATE_PRESSED);
        };
        // Shows that the button starts unpressed, so the later true can only come from the action.
        EXPECT_FALSE(pressed());
        ASSERT_TRUE(session->doAction(toggle, "click"));
        // Polled because the program may change the state after the action call has returned.
        EXPECT_TRUE(eventually(pressed));
    });
}

TEST_F(AtspiReal, ElementsOfAnEndedApplicationAnswerErrors) {
    on([&] {
        AXElement list = find(*elements, window, withRole(*elements, "AXList"));
        ASSERT_TRUE(list);
        // The program must really have ended before the reads below, or they could still be
        // answered.
        ASSERT_TRUE(app->quit());
        const auto start = std::chrono::steady_clock::now();
        // Both elements already hold their nodes, so these reads meet nodes that are gone and not
        // a failed lookup by process id.
        for (const AXElement& gone : {window, list}) {
            EXPECT_FALSE(elements->attribute(gone, "AXRole"));
            EXPECT_FALSE(elements->attribute(gone, "AXChildren"));
            // None for the whole request and not three empty slots, because the node's role can no
            // longer be read either.
            EXPECT_FALSE(elements->attributes(gone, {"AXValue", "AXTitle", "AXDescription"}));
            EXPECT_NE(elements->setBool(gone, "AXFocused", true), AXError::success);
        }
        EXPECT_FALSE(elements->attribute(application, "AXWindows"));
        // A fresh element holds no node yet, so this one tests the lookup of an ended process.
        EXPECT_FALSE(elements->attribute(elements->application(pid), "AXRole"));
        // An ended application answers at once: no request waited for its time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, atspi::Session::requestTimeout);
        // The end of one application must not count against the registry.
        EXPECT_TRUE(elements->isProcessTrusted());
    });
}

TEST_F(AtspiReal, AHungApplicationCostsOneTimeOutThenAnswersAgain) {
    // The first read of each: extents, which libatspi fails with an error when they run out;
    // children, whose count it answers -1 without one.
    for (const char* first : {"AXPosition", "AXChildren"}) {
        SCOPED_TRACE(first);
        on([&] {
            using std::chrono::steady_clock;
            AXElement list = find(*elements, window, withRole(*elements, "AXList"));
            ASSERT_TRUE(list);
            // A stopped process keeps its place on the bus but answers nothing, which is how a
            // hung program looks from outside.
            app->signal(SIGSTOP);
            auto start = steady_clock::now();
            EXPECT_FALSE(elements->attribute(list, first));
            // Shows that the first read really waited. The tenth taken off allows for a time-out
            // that fires slightly early.
            EXPECT_GE(steady_clock::now() - start, atspi::Session::requestTimeout * 9 / 10);
            // Left alone for a while: the readers' next requests fail at once.
            start = steady_clock::now();
            // Twenty rounds of two calls make 40 requests that must together take less than one
            // time-out; if each waited, they would need 40.
            for (int i = 0; i < 20; ++i) {
                EXPECT_FALSE(elements->attributes(list, {"AXValue", "AXTitle", "AXDescription"}));
                EXPECT_FALSE(elements->attribute(list, "AXChildren"));
            }
            EXPECT_LT(steady_clock::now() - start, atspi::Session::requestTimeout);
            // Has to come before the next round of the loop, which searches the same program's
            // tree again.
            app->signal(SIGCONT);
            // The session leaves a hung program alone for a pause, so the wait allows twice that
            // pause before the first good answer.
            EXPECT_TRUE(eventually(
                [&] { return as<Point>(elements->attribute(list, "AXPosition")).has_value(); },
                atspi::Session::hungPause * 2));
            EXPECT_EQ(text(*elements, list, "AXTitle"), "Participants list");
            EXPECT_EQ(children(*elements, list).size(), 3U);
        });
    }
}

TEST_F(AtspiReal, TheFocusedEntryTakesTextAndTheFocusedButtonDoesNot) {
    on([&] {
        using Status = FocusedElement::Status;
        struct Case {
            const char* command;
            std::string role;
            bool settable;
            Status editableAncestor;
            Status selectedRange;
        };
        // The button fails both later columns: it sits in a plain window outside any page, so it
        // has no editable ancestor to report, and it has no text selection.
        const Case cases[] = {
            {"focus entry", "AXTextField", true, Status::success, Status::success},
            {"focus button", "AXButton", false, Status::failure, Status::failure},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.command);
            app->send(c.command);
            FocusedElement::Value focused;
            // Focus moves in the other process after the command is sent. Waiting for the expected
            // role keeps the checks from running on the element that had the focus before.
            ASSERT_TRUE(eventually([&] {
                // Each poll gets a new number for the focused node, and only the last 64 stay
                // valid, so the one from the latest poll is used afterwards.
                focused = focus->systemWide("AXFocusedUIElement");
                return focused.status == Status::success && focused.element &&
                       focus->element(*focused.element, "AXRole").text == c.role;
            }));
            const FocusedElement::Element element = *focused.element;
            EXPECT_EQ(focus->isSettable(element, "AXValue"), c.settable);
            EXPECT_EQ(focus->element(element, "AXEditableAncestor").status, c.editableAncestor);
            EXPECT_EQ(focus->element(element, "AXSelectedTextRange").status, c.selectedRange);
            const FocusedElement::Value window = focus->application(pid, "AXFocusedWindow");
            EXPECT_EQ(window.status, Status::success);
            EXPECT_TRUE(window.element);
        }
        FocusedElement::Value entry;
        // The loop above ended on the button, so the focus is moved back before the entry's text
        // is read.
        app->send("focus entry");
        ASSERT_TRUE(eventually([&] {
            entry = focus->systemWide("AXFocusedUIElement");
            return entry.element && focus->element(*entry.element, "AXRole").text == "AXTextField";
        }));
        EXPECT_EQ(focus->element(*entry.element, "AXValue").text, "hello world");
        // Numbers never given, and an unknown attribute, fail.
        EXPECT_EQ(focus->element(*entry.element + 1000, "AXRole").status, Status::failure);
        EXPECT_EQ(focus->element(*entry.element, "AXNoSuchThing").status, Status::failure);
        // No application is found for process id 0, which is a failure and not an application
        // without a focused window.
        EXPECT_EQ(focus->application(0, "AXFocusedWindow").status, Status::failure);
    });
}

TEST_F(AtspiReal, TheBrowserSwitchTurnsTheBusSettingOnAndBack) {
    on([&] {
        auto session = atspi::Session::get();
        const auto setting = [&](const char* name) { return session->statusProperty(name); };
        // Both settings must start off: the end of the test expects them back at the values found
        // here, and an earlier on would hide what the switch does.
        ASSERT_EQ(setting("IsEnabled"), false);
        ASSERT_EQ(setting("ScreenReaderEnabled"), false);
        EXPECT_EQ(as<bool>(elements->attribute(application, "AXEnhancedUserInterface")), false);
        EXPECT_EQ(elements->setBool(application, "AXEnhancedUserInterface", true),
                  AXError::success);
        EXPECT_EQ(setting("IsEnabled"), true);
        EXPECT_EQ(setting("ScreenReaderEnabled"), true);
        // Read through the other name on purpose, to show that both names lead to the same
        // setting.
        EXPECT_EQ(as<bool>(elements->attribute(application, "AXManualAccessibility")), true);
        // Only an application carries the switch.
        EXPECT_EQ(elements->setBool(window, "AXEnhancedUserInterface", false),
                  AXError::attributeUnsupported);
        EXPECT_EQ(elements->setBool(application, "AXEnhancedUserInterface", false),
                  AXError::success);
        EXPECT_EQ(setting("IsEnabled"), false);
        EXPECT_EQ(setting("ScreenReaderEnabled"), false);
        // An unknown name on a live node is unsupported and not an invalid element.
        EXPECT_EQ(elements->setBool(window, "AXNoSuchThing", true), AXError::attributeUnsupported);
    });
}

// Checks the thread rule itself, so the calls are made outside on() and have to throw before they
// reach the bus.
TEST_F(AtspiReal, ReadsOffTheAccessibilityThreadAreRefused) {
    // Here, on the test's own thread: libatspi is never called.
    EXPECT_THROW(elements->attribute(window, "AXRole"), std::logic_error);
    EXPECT_THROW(elements->attributes(window, {"AXRole"}), std::logic_error);
    EXPECT_THROW(focus->systemWide("AXFocusedUIElement"), std::logic_error);
    EXPECT_THROW(atspi::Session::get()->statusProperty("IsEnabled"), std::logic_error);
    // The trust test answers anywhere, from what the registry last said.
    EXPECT_TRUE(elements->isProcessTrusted());
    // Elements let go here are released on the thread.
    window.reset();
    // Shows that the session still answers after the refused calls and the release from another
    // thread.
    on([&] { EXPECT_EQ(text(*elements, application, "AXRole"), "AXApplication"); });
}

TEST_F(AtspiReal, HugeNamesAreCutAtTheSessionsTextLimit) {
    // 20 MiB per name, 20971520 bytes in the command text.
    constexpr std::size_t huge = 20 * 1024 * 1024;
    for (int i = 0; i < 3; ++i)
        app->send("add-long " + std::to_string(huge));
    on([&] {
        std::vector<std::string> names;
        // The window is busy laying the rows out for a while.
        ASSERT_TRUE(eventually(
            [&] {
                // Cleared at each attempt, as a partial walk from the attempt before would
                // otherwise be counted again.
                names.clear();
                AXElement list = find(*elements, window, withRole(*elements, "AXList"));
                if (!list)
                    return false;
                std::function<void(const AXElement&)> collect = [&](const AXElement& e) {
                    if (text(*elements, e, "AXRole") == "AXStaticText")
                        names.push_back(text(*elements, e, "AXValue"));
                    for (const AXElement& child : children(*elements, e))
                        collect(child);
                };
                collect(list);
                // The three rows from the start hold 2, 1 and 2 texts, and three long ones are
                // added: 5 + 3 = 8.
                return names.size() == 8U;
            },
            std::chrono::seconds(60)));
        // Indexes 0 to 4 are the texts from the start, so 5, 6 and 7 are the long ones. Each must
        // be cut to exactly the limit.
        for (std::size_t i = 5; i < names.size(); ++i)
            EXPECT_EQ(names[i], std::string(atspi::Session::textByteLimit, 'x')) << "row " << i;
    });
    // Linux gives ru_maxrss in KiB, so dividing by 1024 prints MiB. The figure is only shown and
    // no limit is tested.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "peak RSS with three 20 MiB names read: " << usage.ru_maxrss / 1024 << " MiB\n";
}

} // namespace
} // namespace korvu::platform
