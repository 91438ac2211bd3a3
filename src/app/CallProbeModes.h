#pragma once

#include "app/CommandLine.h"

namespace korvu {

// The call probes in place of the application, on this machine's platform ports; each answers
// the process's exit status.
int runCallProbePixels(const mode::CallProbePixels& mode);
int runCallProbeRead(const mode::CallProbeRead& mode);
int runCallProbe(const mode::CallProbe& mode);

} // namespace korvu
