#pragma once

#include "core/async/Task.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvu::call {

// "--call-self-test": drives real call contexts with scripted readers on explicit times and
// level blocks, reads back the logs they wrote, checks the store's torn-line cut and runs the
// uploader against two in-process endpoints. Sends nothing over the network. Prints its one
// result line when every check held; a failed check ends the process at once (status 2, the
// reason on standard error, the work folder left in place). Runs on mainExecutor().
Task<void> checkCallContext();

// The objects of a folder's call log, one per whole line; throws when it cannot be read.
std::vector<nlohmann::json> callLines(const std::filesystem::path& folder);

// Ends the process as a failed call self-test.
[[noreturn]] void callSelfTestFailed(const std::string& what);
inline void callSelfTestCheck(bool holds, const char* what) {
    if (!holds)
        callSelfTestFailed(what);
}

} // namespace korvu::call
