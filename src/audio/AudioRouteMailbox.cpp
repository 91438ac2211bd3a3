/*
 * Keeps the newest route text under a mutex, with a generation that tells a reader whether it is
 * new to them.
 */
#include "audio/AudioRouteMailbox.h"

namespace korvu::audio {

void AudioRouteMailbox::post(std::string fields) {
    std::lock_guard<std::mutex> guard(lock_);
    ++generation_;
    // The old text leaves through the parameter and is freed after the lock is released.
    fields_.swap(fields);
}

std::optional<AudioRouteMailbox::Route> AudioRouteMailbox::take(std::int64_t generation) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation_ <= generation)
        return std::nullopt;
    return Route{generation_, fields_};
}

} // namespace korvu::audio
