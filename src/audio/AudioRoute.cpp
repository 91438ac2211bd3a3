/*
 * Joins a route into one text; two unknown devices, both numbered 0, do not count as the same.
 */
#include "audio/AudioRoute.h"

namespace korvu::audio {

std::string AudioRoute::fields() const {
    const bool sameDevice = inputDevice != 0 && inputDevice == outputDevice;
    return "input=" + input + ";output=" + output + ";headphones=" + headphones +
           ";sameDevice=" + (sameDevice ? "yes" : "no");
}

} // namespace korvu::audio
