#pragma once

#include "audio/PcmBuffer.h"

#include <functional>
#include <memory>
#include <vector>

namespace korvu::audio {

// A streaming converter from one input format to 16 kHz mono 32-bit float. It keeps its filter
// state (samples still delayed inside it) from one push to the next; only drain flushes it.
class SampleRateConverter {
public:
    virtual ~SampleRateConverter() = default;

    // Converts one buffer of the input format, appending the output it can give now to `out`.
    // Non-finite input samples count as silence. Throws korvu::Error when the conversion fails.
    virtual void push(const PcmBuffer& input, std::vector<float>& out) = 0;
    // End of stream: appends the samples still inside the filter to `out`.
    virtual void drain(std::vector<float>& out) = 0;
    // Forgets all state, ready for a fresh signal of the same format.
    virtual void reset() = 0;
};

// Makes a converter for an input format; throws korvu::Error for a format it cannot convert.
using ConverterFactory = std::function<std::unique_ptr<SampleRateConverter>(const AudioFormat&)>;

} // namespace korvu::audio
