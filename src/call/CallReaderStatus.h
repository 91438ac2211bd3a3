#pragma once

#include <optional>
#include <string_view>

namespace korvu::call {

// A call reader's view of its meeting page.
enum class CallReaderStatus {
    reading, // the page is readable; the sample's other fields are valid
    lost,    // the window or the page is gone: look for the window again
    denied,  // accessibility access is refused: stop reading for this recording
};

// "reading", "lost" or "denied".
std::string_view rawValue(CallReaderStatus status);
// Exactly those three texts; none for anything else.
std::optional<CallReaderStatus> callReaderStatus(std::string_view text);

} // namespace korvu::call
