#pragma once

#include <string>
#include <vector>

namespace korvu::call {

// The fixed expectations over the Teams, Zoom and Google Meet readers' text and shape rules,
// in order; the description of each one that does not hold (empty when all hold). Part of the
// meeting detector's self-test, which stops at the first failure.
std::vector<std::string> callReaderRuleFailures();

} // namespace korvu::call
