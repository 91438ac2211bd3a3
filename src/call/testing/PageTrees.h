/*
 * Builds the accessibility trees that reader tests run on. Page sets up the application, window
 * and web area, and its methods each append a new node under the given parent and return it, so a
 * test can nest further nodes in it or change it later. The free functions make the text and frame
 * attributes those methods share.
 */
#pragma once

#include "platform/accessibility/AccessibilityTree.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace korvu::call::testing {

using platform::AccessibilityTree;
using NodePtr = AccessibilityTree::NodePtr;

// The words go into the value, whereas groups and lists carry their label in the description.
inline NodePtr text(AccessibilityTree& tree, std::string_view value) {
    NodePtr node = tree.node("AXStaticText");
    node->set("AXValue", std::string(value));
    return node;
}

// Changes the node it is given and returns the same one, so it can wrap a node being created.
inline NodePtr framed(NodePtr node, platform::Rect frame) {
    node->set("AXPosition", frame.origin).set("AXSize", frame.size);
    return node;
}

// A browser window with a page in it: application → window → web area → page content.
struct Page {
    // Held by reference: the tree has to outlive the page.
    AccessibilityTree& tree;
    NodePtr app;
    NodePtr window;
    NodePtr web;

    Page(AccessibilityTree& tree, std::int32_t pid, std::string_view title)
        : tree(tree), app(tree.addApplication(pid)), window(tree.node("AXWindow")),
          web(tree.node("AXWebArea")) {
        window->set("AXTitle", std::string(title));
        // The same size as the window and the pictures in ReaderRig, so tile frames fit all three.
        framed(window, {{0, 0}, {1600, 1000}});
        // The window is reachable through this attribute, not as a child of the application; a
        // test closes it by setting an empty list.
        app->set("AXWindows", std::vector<platform::AXElement>{window});
        window->append(web);
    }

    // Without a description the attribute stays unset instead of holding an empty string.
    NodePtr group(NodePtr parent, std::string_view description = {}) {
        NodePtr node = tree.node("AXGroup");
        if (!description.empty())
            node->set("AXDescription", std::string(description));
        parent->append(node);
        return node;
    }
    NodePtr landmark(NodePtr parent) {
        NodePtr node = group(parent);
        node->set("AXSubrole", std::string("AXLandmarkMain"));
        return node;
    }
    NodePtr list(NodePtr parent, std::string_view description, std::string_view role = "AXList") {
        NodePtr node = tree.node(role);
        node->set("AXDescription", std::string(description));
        parent->append(node);
        return node;
    }
    // A video tile: a framed group holding its name text (and the given buttons).
    NodePtr tile(NodePtr stage, std::string_view name, platform::Rect frame,
                 std::initializer_list<platform::Rect> buttons = {}) {
        // The name is the first child and the buttons follow it.
        NodePtr node = framed(tree.node("AXGroup"), frame);
        node->append(text(tree, name));
        for (const platform::Rect& button : buttons)
            node->append(framed(tree.node("AXButton"), button));
        stage->append(node);
        return node;
    }
    // A list row of lines, each a static text inside a cell group.
    NodePtr row(NodePtr list, std::initializer_list<std::string_view> lines) {
        // With no lines the row still gets its empty cell and counts as a child of the list, like
        // a row whose text has not arrived.
        NodePtr node = tree.node("AXGroup");
        NodePtr cell = tree.node("AXGroup");
        for (std::string_view line : lines)
            cell->append(text(tree, line));
        node->append(cell);
        list->append(node);
        return node;
    }
    // A caption entry: the speaker's text followed by the caption's.
    NodePtr caption(NodePtr region, std::string_view speaker, std::string_view words) {
        NodePtr node = tree.node("AXGroup");
        // The order matters: tests change the words through child 1.
        node->append(text(tree, speaker)).append(text(tree, words));
        region->append(node);
        return node;
    }
};

} // namespace korvu::call::testing
