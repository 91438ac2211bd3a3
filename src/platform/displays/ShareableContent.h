#pragma once

#include "core/async/Task.h"
#include "platform/displays/Display.h"

#include <memory>
#include <vector>

namespace korvu::platform {

// What the system offers for capture. Only the displays are asked for.
class ShareableContent {
public:
    virtual ~ShareableContent() = default;

    // The displays of the current shareable content (desktop and off-screen windows included in
    // the query), in the system's order. Throws the system's error when the content cannot be
    // read (for example without screen-capture permission). Resumes on the caller's executor.
    virtual Task<std::vector<std::shared_ptr<Display>>> displays() = 0;
};

} // namespace korvu::platform
