/*
 * Chooses the page reader by the page's name and wraps it in a budgeted one.
 */
#include "call/CallReaders.h"

#include "call/CallTickBudget.h"
#include "call/MeetReader.h"
#include "call/TreeReader.h"
#include "meetings/MeetingDetector.h"

namespace korvu::call {

std::shared_ptr<CallReading> makeCallReader(CallReaderPorts ports,
                                            const meetings::MeetingWindow& window,
                                            std::string_view page) {
    // The function borrows window and page, so it is valid only during this call. Readers must
    // take the ports passed in, not the outer ones, or they would bypass the wrapper.
    return BudgetedReader::make(
        ports, [&window, page](CallReaderPorts budgeted) -> std::shared_ptr<CallReading> {
            if (page == meetings::MeetingDetector::meetPage)
                return std::make_shared<MeetReader>(budgeted, window);
            if (page == meetings::MeetingDetector::teamsPage)
                return std::make_shared<TreeReader>(budgeted, window, TreeReader::teams());
            if (page == meetings::MeetingDetector::zoomPage)
                return std::make_shared<TreeReader>(budgeted, window, TreeReader::zoom());
            // No reader knows this page.
            return nullptr;
        });
}

} // namespace korvu::call
