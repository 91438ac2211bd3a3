/*
 * Wraps libpulse's asynchronous queries and stream calls into calls that wait until a deadline. A
 * query passes a Found on the caller's stack to a callback, which copies the reply into it and
 * signals the connection; the waiting caller then reads it. Streams go through makeRecordStream,
 * connectRecordStream and startTogether in that order, and stay corked until the last.
 */
#include "platform/linux/sound/SoundServerRecording.h"

#include <algorithm>
#include <cstring>
#include <pulse/pulseaudio.h>

namespace korvu::platform::sound {

namespace {

using Clock = SoundServerConnection::Clock;

// What one info query found; filled on the loop's thread.
struct Found {
    // Lets the callback, which gets a single pointer, wake the waiting caller.
    const SoundServerConnection* connection = nullptr;
    // Tells a reply with nothing in it from a device whose fields are empty.
    bool present = false;
    std::string name;
    std::string other; // a sink's monitor source, the server's default source
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool pipeWire = false;
};

void serverInfo(pa_context*, const pa_server_info* info, void* opaque) {
    auto* found = static_cast<Found*>(opaque);
    if (info) {
        found->present = true;
        // The strings belong to libpulse and last only for the callback, so they are copied.
        found->name = info->default_sink_name ? info->default_sink_name : "";
        found->other = info->default_source_name ? info->default_source_name : "";
        found->pipeWire =
            info->server_name && std::strstr(info->server_name, "PipeWire") != nullptr;
    }
    found->connection->signal();
}

void sinkInfo(pa_context*, const pa_sink_info* info, int, void* opaque) {
    auto* found = static_cast<Found*>(opaque);
    // A list callback also runs with a null info to mark the end, or when the name is unknown;
    // that call must not touch the result but still signals.
    if (info && !found->present) {
        found->present = true;
        found->name = info->name ? info->name : "";
        found->other = info->monitor_source_name ? info->monitor_source_name : "";
    }
    found->connection->signal();
}

void sourceInfo(pa_context*, const pa_source_info* info, int, void* opaque) {
    auto* found = static_cast<Found*>(opaque);
    if (info && !found->present) {
        found->present = true;
        found->name = info->name ? info->name : "";
        found->rate = info->sample_spec.rate;
        found->channels = info->sample_spec.channels;
    }
    found->connection->signal();
}

// The opaque pointer is the connection itself here, as an uncork has no data to bring back.
void succeeded(pa_stream*, int, void* opaque) {
    static_cast<const SoundServerConnection*>(opaque)->signal();
}

} // namespace

ServerDefaults readDefaults(const SoundServerConnection& connection, Clock::time_point deadline) {
    Found server{&connection};
    if (!connection.complete(pa_context_get_server_info(connection.context(), &serverInfo, &server),
                             deadline) ||
        !server.present)
        connection.fail("the sound server's defaults cannot be read");
    return {server.name, server.other, server.pipeWire};
}

std::optional<std::string> monitorOf(const SoundServerConnection& connection,
                                     const std::string& sink, Clock::time_point deadline) {
    Found found{&connection};
    if (!sink.empty())
        connection.complete(
            pa_context_get_sink_info_by_name(connection.context(), sink.c_str(), &sinkInfo, &found),
            deadline);
    // Separates a lost connection, which is an error, from a sink that does not exist, which gives
    // nullopt below.
    if (!connection.good())
        connection.fail("the default output cannot be read");
    if (!found.present || found.other.empty())
        return std::nullopt;
    return found.other;
}

std::optional<SourceFormat> readSource(const SoundServerConnection& connection,
                                       const std::string& name, Clock::time_point deadline) {
    Found found{&connection};
    if (!name.empty())
        connection.complete(pa_context_get_source_info_by_name(connection.context(), name.c_str(),
                                                               &sourceInfo, &found),
                            deadline);
    if (!connection.good())
        connection.fail("the sound server went away");
    // A zero rate or channel count could not form a valid sample format, so such a source counts
    // as absent.
    if (!found.present || found.rate == 0 || found.channels == 0)
        return std::nullopt;
    return SourceFormat{found.name, found.rate, found.channels};
}

pa_stream* makeRecordStream(const SoundServerConnection& connection, const char* name,
                            std::uint32_t rate, std::uint8_t channels) {
    // Native-endian floats, 4 bytes a sample. The null channel map below leaves the layout to
    // libpulse's default for the channel count.
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, rate, channels};
    pa_stream* stream = pa_stream_new(connection.context(), name, &format, nullptr);
    if (!stream)
        connection.fail("a record stream cannot be made");
    return stream;
}

void connectRecordStream(const SoundServerConnection& connection, pa_stream* stream,
                         const char* device, std::uint64_t fragmentMicroseconds,
                         pa_stream_flags_t extraFlags) {
    pa_buffer_attr attributes{};
    // All ones asks for the server's default; only fragsize is chosen here, and tlength, prebuf
    // and minreq matter to playback alone.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    // For example, 10000 microseconds at 48000 Hz in stereo are 480 frames of 8 bytes, 3840 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(fragmentMicroseconds, pa_stream_get_sample_spec(stream)));
    // Corked, so no samples come before startTogether. The timing flags let the stream's time be
    // estimated between server updates; the latency flag asks the server to fit the source's
    // latency to fragsize.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_ADJUST_LATENCY | extraFlags);
    // Catches only an immediate refusal; a later one shows in the stream's state, which
    // startTogether checks.
    if (pa_stream_connect_record(stream, device, &attributes, flags) < 0)
        connection.fail("a record stream cannot be connected");
}

void startTogether(const SoundServerConnection& connection, const std::vector<pa_stream*>& streams,
                   Clock::time_point deadline) {
    auto allReady = [&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](pa_stream* s) { return pa_stream_get_state(s) == PA_STREAM_READY; });
    };
    // Only creating and ready streams count as good, so one that was never connected counts as
    // failed too.
    auto anyFailed = [&] {
        return std::any_of(streams.begin(), streams.end(),
                           [](pa_stream* s) { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); });
    };
    // A failed stream ends the wait at once instead of using up the deadline.
    connection.wait([&] { return allReady() || anyFailed(); }, deadline);
    if (!allReady())
        connection.fail("the record streams did not become ready");

    // Every request is sent before any is waited for; waiting in between would start each stream a
    // server round trip after the one before.
    std::vector<pa_operation*> uncorks;
    for (pa_stream* stream : streams)
        uncorks.push_back(
            pa_stream_cork(stream, 0, &succeeded, const_cast<SoundServerConnection*>(&connection)));
    bool uncorked = true;
    // complete() stands left of the && so that it runs for each operation even after one has
    // failed.
    for (pa_operation* operation : uncorks)
        uncorked = connection.complete(operation, deadline) && uncorked;
    if (!uncorked)
        connection.fail("the record streams cannot start");
}

} // namespace korvu::platform::sound
