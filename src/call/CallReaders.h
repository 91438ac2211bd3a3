#pragma once

#include "call/CallReaderPorts.h"
#include "call/CallReading.h"
#include "meetings/MeetingWindow.h"

#include <memory>
#include <string_view>

namespace korvu::call {

// The reader of a meeting page ("meet", "teams" or "zoom") in `window`; none for another page.
std::shared_ptr<CallReading>
makeCallReader(CallReaderPorts ports, const meetings::MeetingWindow& window, std::string_view page);

} // namespace korvu::call
