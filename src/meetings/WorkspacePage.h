#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvu::meetings {

// A page of the workspace the application can select: a calendar event's or a meeting's.
struct WorkspacePage {
    struct Event {
        std::string id;
    };
    struct Meeting {
        std::string id;
    };

    std::variant<Event, Meeting> page;

    static WorkspacePage event(std::string id) { return {Event{std::move(id)}}; }
    static WorkspacePage meeting(std::string id) { return {Meeting{std::move(id)}}; }

    // The 65 characters an id may hold: letters, digits, ":", "_" and "-".
    static constexpr std::string_view idCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_-";
    // 1 to 160 characters, all of idCharacters: safe to place inside a page script.
    static bool isId(std::string_view text);

    // The script that selects the page; none for an id isId refuses.
    std::optional<std::string> script() const;
};

} // namespace korvu::meetings
