#pragma once

#include "app/RecoveryUploads.h"
#include "core/async/Executor.h"
#include "service/ApiTransport.h"

namespace korvu {

// Gives the recovery of unfinished recordings its screen-events upload, unless one is set: a
// new screen uploader for the folder, enqueued and finished. `transport` (none: the shared
// session) and `executor` (none: the background pool) are the housekeeping's.
void installScreenRecovery(RecoveryUploads& uploads, service::ApiTransport* transport,
                           Executor* executor);

} // namespace korvu
