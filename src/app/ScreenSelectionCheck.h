#pragma once

namespace korvu {

// "--bar-self-test"'s selection check: a real bar and a real screen context. Prints its line, or
// ends the process on a failure.
void checkScreenSelection();

} // namespace korvu
