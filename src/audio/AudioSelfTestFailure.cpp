/*
 * Flushes standard output before writing the reason and aborting, because abort need not flush
 * what is still buffered.
 */
#include "audio/AudioSelfTests.h"

#include <cstdio>
#include <cstdlib>

namespace korvu::audio {

void audioSelfTestFailed(const std::string& what) {
    std::fflush(stdout);
    std::fprintf(stderr, "audio self-test: check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace korvu::audio
