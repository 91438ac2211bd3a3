#pragma once

namespace korvu::platform::testing {

// Whether the test runs on the private desktop that scripts/with-desktop starts
// (KORVU_DESKTOP_TESTS=1) with its X display set; with `gtk`, GTK must open it as well.
bool privateDesktop(bool gtk = false);

} // namespace korvu::platform::testing
