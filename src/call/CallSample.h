#pragma once

#include "call/CallPerson.h"
#include "call/CallReaderStatus.h"

#include <optional>
#include <string>
#include <vector>

namespace korvu::call {

// What one reader tick read of the meeting page. Compared member by member, so that a caller
// can tell whether two ticks read the same.
struct CallSample {
    CallReaderStatus status = CallReaderStatus::reading; // when not reading, the rest is ignored
    // The people list as read now; none when it was not read in this tick.
    std::optional<std::vector<CallPerson>> roster;
    // Names marked as speaking now; none when the reader cannot tell, empty when nobody is.
    std::optional<std::vector<std::string>> speaking;
    // Where `speaking` came from ("pixels" or "tree"); none means the reader's own source.
    std::optional<std::string> speakingSource;
    // The name shown with a caption whose text changed since the last tick.
    std::optional<std::string> caption;
    // Reading sources present on the page now, each once: "captions", "pixels", "tree".
    std::vector<std::string> sources;
    // The tick ran out of its budget before it had read everything: what it read may be
    // partial and is not applied.
    bool cut = false;

    friend bool operator==(const CallSample&, const CallSample&) = default;
};

} // namespace korvu::call
