#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace korvu::audio {

// Where the output-route watch posts route texts for the mixer, which takes only the newest at
// each block boundary. The one object of the pipeline shared between threads.
class AudioRouteMailbox final {
public:
    struct Route {
        std::int64_t generation = 0;
        std::string fields;
    };

    // From the route watch's queue: a new generation with this route text.
    void post(std::string fields);
    // From the capture queue: the current route when its generation is newer than `generation`.
    std::optional<Route> take(std::int64_t generation) const;

private:
    mutable std::mutex lock_;
    std::int64_t generation_ = 0;
    std::string fields_;
};

} // namespace korvu::audio
