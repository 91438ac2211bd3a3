#pragma once

#include "platform/linux/sound/SoundServerConnection.h"

#include <cstdint>
#include <optional>
#include <pulse/stream.h>
#include <string>
#include <vector>

namespace korvu::platform::sound {

// What the recording clients of the server share: the defaults and a source's format read
// with a deadline, and record streams made corked, connected and started together. Every call
// here needs the connection's lock and throws korvu::Error (the server's code, or a time-out)
// when the server does not answer in time or goes away.

struct ServerDefaults {
    std::string sink;
    std::string source;
    bool pipeWire = false; // the server is PipeWire's PulseAudio service
};
ServerDefaults readDefaults(const SoundServerConnection& connection,
                            SoundServerConnection::Clock::time_point deadline);

// A sink's monitor source; none when there is no such sink or it has no monitor.
std::optional<std::string> monitorOf(const SoundServerConnection& connection,
                                     const std::string& sink,
                                     SoundServerConnection::Clock::time_point deadline);

struct SourceFormat {
    std::string name;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
};
// A source's own rate and channels; none when there is no such source.
std::optional<SourceFormat> readSource(const SoundServerConnection& connection,
                                       const std::string& name,
                                       SoundServerConnection::Clock::time_point deadline);

// A record stream of 32-bit float samples; callbacks are set on it before it is connected.
pa_stream* makeRecordStream(const SoundServerConnection& connection, const char* name,
                            std::uint32_t rate, std::uint8_t channels);
// Connects it corked to `device` (null: the default input, followed when it changes), asking
// for pieces of about `fragmentMicroseconds`; `extraFlags` are added to the ones every record
// stream here uses.
void connectRecordStream(const SoundServerConnection& connection, pa_stream* stream,
                         const char* device, std::uint64_t fragmentMicroseconds,
                         pa_stream_flags_t extraFlags = PA_STREAM_NOFLAGS);
// Waits until every stream is ready, then uncorks them in one pass of the loop, so that their
// first samples line up.
void startTogether(const SoundServerConnection& connection, const std::vector<pa_stream*>& streams,
                   SoundServerConnection::Clock::time_point deadline);

} // namespace korvu::platform::sound
