#include "call/CallReaders.h"

#include "call/MeetReader.h"
#include "call/TreeReader.h"
#include "meetings/MeetingDetector.h"

namespace korvu::call {

std::shared_ptr<CallReading> makeCallReader(CallReaderPorts ports,
                                            const meetings::MeetingWindow& window,
                                            std::string_view page) {
    if (page == meetings::MeetingDetector::meetPage)
        return std::make_shared<MeetReader>(ports, window);
    if (page == meetings::MeetingDetector::teamsPage)
        return std::make_shared<TreeReader>(ports, window, TreeReader::teams());
    if (page == meetings::MeetingDetector::zoomPage)
        return std::make_shared<TreeReader>(ports, window, TreeReader::zoom());
    return nullptr;
}

} // namespace korvu::call
