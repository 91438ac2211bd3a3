#pragma once

#include "core/image/Image.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace korvu::platform {

// Pictures of one window alone, for reading what a meeting page draws. Completions arrive on
// the main executor, never inside the call that asked.
class WindowPictures {
public:
    using WindowsDone = std::function<void(std::optional<std::vector<std::uint32_t>>)>;
    using PictureDone = std::function<void(std::optional<image::Image>)>;

    virtual ~WindowPictures() = default;
    // Whether pictures may be taken; asks the user nothing.
    virtual bool isPermitted() const = 0;
    // The numbers of the windows on screen; none when the list cannot be read.
    virtual void listWindows(WindowsDone done) = 0;
    // One picture of the window at width × height pixels, without the pointer; none on failure.
    virtual void capture(std::uint32_t windowId, int width, int height, PictureDone done) = 0;
};

} // namespace korvu::platform
