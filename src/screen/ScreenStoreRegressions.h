#pragma once

#include <cstdint>
#include <filesystem>

namespace korvu::screen {

// The screen self-test's store checks: synthetic pictures fed straight into two event stores,
// asserting when events open, the thumbnail cap and which events ask for a description.
struct StoreRegressionOptions {
    // Where the checks' own folder is made; empty: the system's temporary folder.
    std::filesystem::path temporaryRoot;
    // The main store's thumbnail cap (3); another value shows what a broken cap does.
    std::int64_t thumbnailCap = 3;
};

// Returns when every expectation holds. Throws what making a store, recording or finishing
// threw. A failed expectation says which on standard error and ends the process with status
// 1. The checks' folder is removed on every way out, before the process ends.
void checkStoreRegressions(const StoreRegressionOptions& options = {});

} // namespace korvu::screen
