/*
 * Answers the trust question with a constant no, asking nothing of the system.
 */
#include "platform/accessibility/HeadlessAccessibility.h"

namespace korvu::platform {

bool HeadlessAccessibility::isProcessTrusted() const {
    return false;
}

} // namespace korvu::platform
