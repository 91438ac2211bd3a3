#pragma once

#include <string>

namespace korvu {

// The screen context's command-line modes; each returns the process's status.
int runScreenSelfTestMode(const std::string& folder);       // "--screen-self-test <folder>"
int runScreenReplayMode(const std::string& directory);      // "--screen-replay <folder>"
int runShareSpikeMode();                                    // "--share-spike"
int runScreenRenderFixturesMode(const std::string& folder); // "--screen-render-fixtures <folder>"

} // namespace korvu
