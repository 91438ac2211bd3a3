#pragma once

#include <cstdint>
#include <string>

namespace korvu::audio {

// What the recording's sink tells the audio uploader. The uploader implements it. Every call
// comes from the capture queue and must return at once: the uploader moves the work onto its
// own executor, so the capture never waits for an upload.
class AudioUploadSink {
public:
    virtual ~AudioUploadSink() = default;

    // The microphone's capture format as "rate;channels;framesPerBuffer", e.g. "48000;1;480".
    virtual void noteMicrophone(std::string header) = 0;
    // A minute or route health record ("v=1;kind=…").
    virtual void noteHealth(std::string record) = 0;
    // Block `sequence` is in the recording's files and can be read back from them.
    virtual void enqueue(std::int64_t sequence) = 0;
};

} // namespace korvu::audio
