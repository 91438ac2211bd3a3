#pragma once

#include <string>
#include <vector>

namespace korvu::platform {

// What a menu item does when chosen. The edit actions go to the focused text field.
enum class MenuAction { terminate, undo, cut, copy, paste, selectAll, closeWindow, minimizeWindow };

struct MenuItem {
    std::string title;
    MenuAction action;
    std::string keyEquivalent; // with the primary modifier
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::string title; // empty for the application menu
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

// The application's menu bar, menus in order; `windowsMenu` indexes the one that lists windows.
struct MainMenu {
    std::vector<Menu> menus;
    int windowsMenu = -1;
    bool operator==(const MainMenu&) const = default;
};

} // namespace korvu::platform
