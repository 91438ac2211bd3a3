/*
 * Turns a reader's status into its text and back.
 */
#include "call/CallReaderStatus.h"

namespace korvu::call {

std::string_view rawValue(CallReaderStatus status) {
    switch (status) {
    case CallReaderStatus::reading:
        return "reading";
    case CallReaderStatus::lost:
        return "lost";
    case CallReaderStatus::denied:
        return "denied";
    }
    // Reached only by a value outside the enum.
    return "reading";
}

// Searches through rawValue, so both directions share one spelling; a new status must join this
// list.
std::optional<CallReaderStatus> callReaderStatus(std::string_view text) {
    for (auto status :
         {CallReaderStatus::reading, CallReaderStatus::lost, CallReaderStatus::denied})
        if (rawValue(status) == text)
            return status;
    return std::nullopt;
}

} // namespace korvu::call
