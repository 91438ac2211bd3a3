/*
 * Builds the script that selects a page, and builds none unless isId accepts the id, so only the
 * allowed characters are put into the quoted text.
 */
#include "meetings/WorkspacePage.h"

#include "core/PageEvent.h"

namespace korvu::meetings {

bool WorkspacePage::isId(std::string_view text) {
    return !text.empty() && text.size() <= 160 &&
           text.find_first_not_of(idCharacters) == std::string_view::npos;
}

std::optional<std::string> WorkspacePage::script() const {
    const bool isEvent = std::holds_alternative<Event>(page);
    // The variant has two alternatives, so what is not an Event is read as a Meeting.
    const std::string& id = isEvent ? std::get<Event>(page).id : std::get<Meeting>(page).id;
    if (!isId(id))
        return std::nullopt;
    return PageEvent::script(isEvent ? "select-event" : "select-meeting", PageEvent::quoted(id));
}

} // namespace korvu::meetings
