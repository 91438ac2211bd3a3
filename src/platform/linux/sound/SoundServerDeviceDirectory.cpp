/*
 * Keeps a picture of the sound server's devices, defaults and microphone holders, and answers
 * queries from it. A thread of its own connects, subscribes to changes and, when woken by one,
 * sends four queries whose callbacks fill a Listing on the loop's thread. A complete listing
 * replaces the snapshot under the mutex, and device queries read that snapshot without asking the
 * server. Once the connection is lost or cannot be made, the snapshot is dropped and queries go to
 * the fallback until a later attempt brings a new one. Where both locks are needed, the loop's
 * lock is taken before the mutex.
 */
#include "platform/linux/sound/SoundServerDeviceDirectory.h"

#include "core/Error.h"
#include "platform/app/KnownApplications.h"
#include "platform/linux/sound/SoundServerConnection.h"

#include <charconv>
#include <map>
#include <pulse/pulseaudio.h>

namespace korvu::platform::sound {

namespace {

using Clock = SoundServerConnection::Clock;
// Limits a connection attempt, and separately one whole listing of four queries.
constexpr std::chrono::seconds queryTimeout{2};
constexpr std::chrono::seconds retryInterval{1};
// After a listing without an answer, before the next.
constexpr std::chrono::milliseconds relistPause{100};

// The server counts sources and sinks separately, so both may have the same index. Odd numbers for
// sources and even ones for sinks keep them apart: source 3 becomes 7 and sink 3 becomes 8.
AudioDeviceNumber sourceNumber(std::uint32_t index) {
    return 2 * index + 1;
}
AudioDeviceNumber sinkNumber(std::uint32_t index) {
    return 2 * index + 2;
}

// A missing property list or key gives an empty text, so the comparisons in transportOf() need no
// null checks.
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// Fills what sinks and sources have in common. The port's fields are left to the callers, as
// libpulse describes the ports of sinks and sources with different types.
SoundServerDeviceDirectory::Traits traitsOf(const pa_proplist* properties, bool hardware) {
    SoundServerDeviceDirectory::Traits traits;
    traits.bus = property(properties, PA_PROP_DEVICE_BUS);
    traits.api = property(properties, PA_PROP_DEVICE_API);
    traits.formFactor = property(properties, PA_PROP_DEVICE_FORM_FACTOR);
    traits.deviceClass = property(properties, PA_PROP_DEVICE_CLASS);
    traits.hardware = hardware;
    return traits;
}

// One listing being taken, on the directory's thread and the loop's.
struct Listing {
    const SoundServerConnection* connection = nullptr;
    SoundServerDeviceDirectory::Snapshot snapshot;
    // The defaults arrive as names, in another answer than the devices, so run() looks them up in
    // the maps below once the listing is complete.
    std::string defaultSink, defaultSource;
    std::map<std::string, AudioDeviceNumber> sinkNames, sourceNames;
    // By the server's own index, monitors included, though these do not become devices.
    std::map<std::uint32_t, bool> sourceIsMonitor;
    struct Output {
        std::uint32_t source = 0;
        std::int32_t pid = 0;
        std::string application;
    };
    // Held back until the sources are known too, because only then can recordings of a monitor be
    // left out.
    std::vector<Output> outputs;
    int pending = 0;
};

void done(Listing& listing) {
    --listing.pending;
    // complete() sleeps on the loop, so without this signal it would notice the finished query
    // only at its deadline.
    listing.connection->signal();
}

void serverListed(pa_context*, const pa_server_info* info, void* opaque) {
    auto& listing = *static_cast<Listing*>(opaque);
    // The info is null when the query failed; both names then stay empty, and the query still
    // counts as finished.
    if (info) {
        listing.defaultSink = info->default_sink_name ? info->default_sink_name : "";
        listing.defaultSource = info->default_source_name ? info->default_source_name : "";
    }
    done(listing);
}

void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* opaque) {
    auto& listing = *static_cast<Listing*>(opaque);
    // libpulse calls once for each sink and then once more with a nonzero eol and no sink, also
    // after an error. Only that last call ends the query.
    if (eol != 0 || !info) {
        done(listing);
        return;
    }
    // The info belongs to libpulse and is valid only during this call, so its texts are copied.
    SoundServerDeviceDirectory::Device device;
    device.number = sinkNumber(info->index);
    device.input = false;
    device.identity = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.channels = info->channel_map.channels;
    auto traits = traitsOf(info->proplist, (info->flags & PA_SINK_HARDWARE) != 0);
    // A sink without ports has no active one; hasPort then stays unset and dataSourceOf() gives no
    // answer.
    if (info->active_port) {
        traits.hasPort = true;
        traits.portName = info->active_port->name ? info->active_port->name : "";
        traits.portDescription =
            info->active_port->description ? info->active_port->description : "";
        traits.portType = static_cast<int>(info->active_port->type);
        traits.portAvailable = info->active_port->available;
    }
    device.transport = SoundServerDeviceDirectory::transportOf(traits);
    device.dataSource = SoundServerDeviceDirectory::dataSourceOf(traits);
    // Noted before the device is moved into the list, which takes its identity along.
    listing.sinkNames[device.identity] = device.number;
    listing.snapshot.devices.push_back(std::move(device));
}

void sourceListed(pa_context*, const pa_source_info* info, int eol, void* opaque) {
    auto& listing = *static_cast<Listing*>(opaque);
    if (eol != 0 || !info) {
        done(listing);
        return;
    }
    const bool monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    // Recorded before monitors are dropped: run() needs to know them to tell a recording of the
    // playback from one of a microphone.
    listing.sourceIsMonitor[info->index] = monitor;
    if (monitor)
        return;
    SoundServerDeviceDirectory::Device device;
    device.number = sourceNumber(info->index);
    device.input = true;
    device.identity = info->name ? info->name : "";
    device.name = info->description ? info->description : "";
    device.channels = info->channel_map.channels;
    auto traits = traitsOf(info->proplist, (info->flags & PA_SOURCE_HARDWARE) != 0);
    // Only the port's texts are taken here, which transportOf() uses to recognise HDMI; a data
    // source is worked out for sinks alone.
    if (info->active_port) {
        traits.hasPort = true;
        traits.portName = info->active_port->name ? info->active_port->name : "";
        traits.portDescription =
            info->active_port->description ? info->active_port->description : "";
    }
    device.transport = SoundServerDeviceDirectory::transportOf(traits);
    listing.sourceNames[device.identity] = device.number;
    listing.snapshot.devices.push_back(std::move(device));
}

void outputListed(pa_context*, const pa_source_output_info* info, int eol, void* opaque) {
    auto& listing = *static_cast<Listing*>(opaque);
    if (eol != 0 || !info) {
        done(listing);
        return;
    }
    Listing::Output output;
    output.source = info->source;
    const std::string pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    // The process number comes as text: "4321" gives 4321, while a missing or non-numeric one
    // leaves the pid at 0.
    std::from_chars(pid.data(), pid.data() + pid.size(), output.pid);
    output.application = SoundServerDeviceDirectory::holderApplication(
        property(info->proplist, PA_PROP_APPLICATION_ID),
        property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
        property(info->proplist, PA_PROP_APPLICATION_NAME));
    listing.outputs.push_back(std::move(output));
}

// What changed does not matter, as each listing is taken whole. The opaque pointer is run()'s
// `changed`, which outlives the connections made there.
void subscribed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* opaque) {
    (*static_cast<std::function<void()>*>(opaque))();
}

} // namespace

std::string SoundServerDeviceDirectory::holderApplication(const std::string& id,
                                                          const std::string& binary,
                                                          const std::string& name) {
    // All three texts are tried for a known application before any is taken as it stands. With no
    // id, binary "foo" and name "Bar", a known "Bar" wins over "foo"; if neither is known, the
    // answer is "foo".
    for (const std::string* given : {&id, &binary, &name})
        if (const std::string_view known = knownApplicationId(*given); !known.empty())
            return std::string(known);
    for (const std::string* given : {&id, &binary, &name})
        if (!given->empty())
            return *given;
    return {};
}

// The order of the tests decides, since a device can meet several of them. Bluetooth and USB come
// first, so a USB device with an HDMI port is still USB.
AudioTransportType SoundServerDeviceDirectory::transportOf(const Traits& traits) {
    // rfind with position 0 tests the beginning only, so an api of "bluez5" matches as well.
    if (traits.bus == "bluetooth" || traits.api.rfind("bluez", 0) == 0)
        return AudioTransportType::bluetooth;
    if (traits.bus == "usb")
        return AudioTransportType::usb;
    // Tested before the bus, because an HDMI output on a "pci" card would otherwise be taken as
    // built in. A port "hdmi-output-0" described as "HDMI / DisplayPort" gives displayPort.
    if (contains(traits.portName, "hdmi") || traits.portType == PA_DEVICE_PORT_TYPE_HDMI)
        return contains(traits.portDescription, "DisplayPort") ? AudioTransportType::displayPort
                                                               : AudioTransportType::hdmi;
    // A device that is not flagged as hardware counts as virtual only if it names no bus either,
    // unless its class already says so.
    if (traits.deviceClass == "abstract" || traits.deviceClass == "filter" ||
        traits.deviceClass == "virtual" || (!traits.hardware && traits.bus.empty()))
        return AudioTransportType::virtualDevice;
    if (traits.bus == "pci" || traits.bus == "platform" || traits.bus == "isa" ||
        traits.formFactor == "internal")
        return AudioTransportType::builtIn;
    // A bus was named but is none of those above; unknown is left for devices that give no usable
    // hint.
    if (!traits.bus.empty())
        return AudioTransportType::other;
    return AudioTransportType::unknown;
}

std::optional<AudioOutputDataSource>
SoundServerDeviceDirectory::dataSourceOf(const Traits& traits) {
    if (!traits.hasPort)
        return std::nullopt;
    // Either the port's type or its name is enough, so a port without a telling type is still
    // recognised by a name such as "analog-output-headphones".
    const bool headphones = traits.portType == PA_DEVICE_PORT_TYPE_HEADPHONES ||
                            traits.portType == PA_DEVICE_PORT_TYPE_HEADSET ||
                            contains(traits.portName, "headphone");
    // Only a port reported as unplugged is refused; one whose availability is unknown counts as
    // headphones.
    if (headphones)
        return traits.portAvailable == PA_PORT_AVAILABLE_NO ? AudioOutputDataSource::other
                                                            : AudioOutputDataSource::headphones;
    if (traits.portType == PA_DEVICE_PORT_TYPE_SPEAKER || contains(traits.portName, "speaker"))
        return AudioOutputDataSource::internalSpeaker;
    return AudioOutputDataSource::other;
}

SoundServerDeviceDirectory::SoundServerDeviceDirectory(
    std::shared_ptr<const AudioDeviceDirectory> fallback, std::chrono::milliseconds firstAnswer)
    : fallback_(std::move(fallback)) {
    // Started in the body, when the members that run() uses have been initialised.
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    // Gives the first attempt a chance to end, so that early queries can already be answered by
    // the server. If the time runs out first, construction goes on and queries use the fallback.
    wake_.wait_for(lock, firstAnswer, [this] { return attempted_; });
}

SoundServerDeviceDirectory::~SoundServerDeviceDirectory() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that run() cannot miss it between testing its condition and
        // falling asleep.
        quit_ = true;
    }
    wake_.notify_all();
    // A connection attempt or listing under way is not interrupted, so this can take about as long
    // as queryTimeout.
    thread_.join();
}

void SoundServerDeviceDirectory::run() {
    // Runs on the loop's thread with the loop's lock held, so it only sets a flag and leaves the
    // listing to the directory's thread. Waiting for an answer here would block the thread that
    // has to deliver it.
    std::function<void()> changed = [this] {
        {
            std::lock_guard lock(mutex_);
            dirty_ = true;
        }
        wake_.notify_all();
    };
    while (true) {
        std::unique_ptr<SoundServerConnection> connection;
        // A failed attempt leaves the connection null; both blocks that use it are skipped, and
        // the end of the loop pauses before the next try.
        try {
            connection = SoundServerConnection::connect("Korvu devices", queryTimeout);
        } catch (const Error&) {
        }
        if (connection) {
            SoundServerConnection::Lock lock(*connection);
            connection->onLost = [this] {
                {
                    std::lock_guard guard(mutex_);
                    lost_ = true;
                }
                wake_.notify_all();
            };
            pa_context_set_subscribe_callback(connection->context(), &subscribed, &changed);
            const auto mask = static_cast<pa_subscription_mask_t>(
                PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                PA_SUBSCRIPTION_MASK_CARD);
            // Requested before the first listing, so that a change made while the listing is taken
            // still brings an event. The outcome is not waited for; releasing the operation does
            // not cancel it.
            pa_operation* subscribing =
                pa_context_subscribe(connection->context(), mask, nullptr, nullptr);
            if (subscribing)
                pa_operation_unref(subscribing);
            std::lock_guard guard(mutex_);
            // Asks for the first listing without an event. The loop's lock is still held, so a
            // loss reported by the loop's thread can only come after lost_ is cleared and is not
            // wiped out.
            dirty_ = true;
            lost_ = false;
        }
        while (connection) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || lost_ || dirty_; });
                if (quit_ || lost_)
                    break;
                // Cleared before the listing, not after it: an event that arrives meanwhile sets
                // it again and leads to another pass.
                dirty_ = false;
            }
            // A burst of events (a module's sink and source) is taken in one listing.
            Listing listing;
            // The callbacks write to this local object through its address, so no query may still
            // be running when the pass ends.
            listing.connection = connection.get();
            bool complete = false;
            {
                SoundServerConnection::Lock lock(*connection);
                pa_context* context = connection->context();
                listing.pending = 4;
                // All four are sent before the first wait, so their answers share one deadline
                // instead of adding up to four.
                pa_operation* operations[] = {
                    pa_context_get_server_info(context, &serverListed, &listing),
                    pa_context_get_sink_info_list(context, &sinkListed, &listing),
                    pa_context_get_source_info_list(context, &sourceListed, &listing),
                    pa_context_get_source_output_info_list(context, &outputListed, &listing),
                };
                const auto deadline = Clock::now() + queryTimeout;
                complete = true;
                // complete() stands to the left of && so that it is called for each operation,
                // even after one has failed. It cancels those out of time; skipping one could let
                // its callback write to a listing that is gone.
                for (pa_operation* operation : operations)
                    complete = connection->complete(operation, deadline) && complete;
            }
            if (!complete) {
                // No whole answer in time (a server busy or stalled): the event that asked for
                // this listing may have been the last, so it is taken again shortly.
                std::unique_lock lock(mutex_);
                // Ends early on quitting or a lost connection. Otherwise an earlier snapshot stays
                // in use during the pause.
                if (wake_.wait_for(lock, relistPause, [this] { return quit_ || lost_; }))
                    break;
                // Makes the wait at the top of the loop pass at once, without a new event.
                dirty_ = true;
                continue;
            }
            auto& snapshot = listing.snapshot;
            if (auto found = listing.sinkNames.find(listing.defaultSink);
                found != listing.sinkNames.end())
                snapshot.defaultOutput = found->second;
            // A default source that is a monitor is not in the map, so defaultInput is not set
            // from it.
            if (auto found = listing.sourceNames.find(listing.defaultSource);
                found != listing.sourceNames.end())
                snapshot.defaultInput = found->second;
            // An application that records a monitor captures playback and holds no microphone. A
            // source missing from the listing, such as one that appeared between the answers, is
            // passed over too.
            for (const auto& output : listing.outputs) {
                auto monitor = listing.sourceIsMonitor.find(output.source);
                if (monitor != listing.sourceIsMonitor.end() && !monitor->second)
                    snapshot.holders.push_back({output.pid, output.application});
            }
            {
                std::lock_guard lock(mutex_);
                snapshot_ = std::move(snapshot);
                // Counts published listings, so it also rises when nothing differs from the last
                // one; dropping the snapshot leaves it unchanged.
                ++generation_;
                attempted_ = true;
            }
            wake_.notify_all();
        }
        // The callbacks point to this object and to `changed`, so they are detached under the
        // loop's lock. That lock ends with the block, before the connection is destroyed.
        if (connection) {
            SoundServerConnection::Lock lock(*connection);
            pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
            connection->onLost = nullptr;
        }
        // Done without the mutex: the destructor waits for the loop's thread, and a callback there
        // may itself be waiting for the mutex.
        connection.reset();
        std::unique_lock lock(mutex_);
        // From here connected() is false and the queries turn to the fallback.
        snapshot_.reset();
        // A failed attempt counts as well, so the constructor does not sit out its whole wait when
        // no server answers.
        attempted_ = true;
        wake_.notify_all();
        // Pauses between attempts. When quitting the condition already holds, so the thread
        // returns at once.
        if (wake_.wait_for(lock, retryInterval, [this] { return quit_; }))
            return;
    }
}

// Tells whether a snapshot is there, not whether a connection is: it stays false until the first
// listing after connecting is complete.
bool SoundServerDeviceDirectory::connected() const {
    std::lock_guard lock(mutex_);
    return snapshot_.has_value();
}

std::optional<SoundServerDeviceDirectory::Snapshot> SoundServerDeviceDirectory::snapshot() const {
    std::lock_guard lock(mutex_);
    // Handed out as a copy, which the caller can read without the lock while run() publishes the
    // next one.
    return snapshot_;
}

std::uint64_t SoundServerDeviceDirectory::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Takes the mutex itself, so the queries below call it without holding it. The copy it returns
// stays valid when the snapshot is replaced.
std::optional<SoundServerDeviceDirectory::Device>
SoundServerDeviceDirectory::find(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    if (!snapshot_)
        return std::nullopt;
    for (const Device& d : snapshot_->devices)
        if (d.number == device)
            return d;
    return std::nullopt;
}

// While no server answers, each query goes to the fallback.
#define KORVU_OR_FALLBACK(call)                                                                    \
    if (!connected())                                                                              \
        return fallback_ ? fallback_->call : std::nullopt;

std::optional<std::vector<AudioDeviceNumber>> SoundServerDeviceDirectory::devices() const {
    KORVU_OR_FALLBACK(devices())
    std::lock_guard lock(mutex_);
    // Tested again because the macro's check has released the mutex by now, and run() may have
    // dropped the snapshot in between.
    if (!snapshot_)
        return std::nullopt;
    std::vector<AudioDeviceNumber> numbers;
    for (const Device& d : snapshot_->devices)
        numbers.push_back(d.number);
    return numbers;
}

// A source counts as one stream with all its channels: a stereo microphone gives {2}. A sink gives
// an empty list, and a number not in the snapshot gives no value.
std::optional<std::vector<std::uint32_t>>
SoundServerDeviceDirectory::inputStreamChannels(AudioDeviceNumber device) const {
    KORVU_OR_FALLBACK(inputStreamChannels(device))
    const auto found = find(device);
    if (!found)
        return std::nullopt;
    if (!found->input)
        return std::vector<std::uint32_t>{};
    return std::vector<std::uint32_t>{found->channels};
}

// With a snapshot in place, an unknown number gives no value; the fallback is not asked about it.
std::optional<std::string> SoundServerDeviceDirectory::identity(AudioDeviceNumber device) const {
    KORVU_OR_FALLBACK(identity(device))
    const auto found = find(device);
    return found ? std::optional<std::string>(found->identity) : std::nullopt;
}

std::optional<std::string> SoundServerDeviceDirectory::name(AudioDeviceNumber device) const {
    KORVU_OR_FALLBACK(name(device))
    const auto found = find(device);
    return found ? std::optional<std::string>(found->name) : std::nullopt;
}

std::optional<AudioDeviceNumber> SoundServerDeviceDirectory::defaultInputDevice() const {
    KORVU_OR_FALLBACK(defaultInputDevice())
    std::lock_guard lock(mutex_);
    // Empty also when the server's default matched no listed device.
    return snapshot_ ? snapshot_->defaultInput : std::nullopt;
}

std::optional<AudioDeviceNumber> SoundServerDeviceDirectory::defaultOutputDevice() const {
    KORVU_OR_FALLBACK(defaultOutputDevice())
    std::lock_guard lock(mutex_);
    return snapshot_ ? snapshot_->defaultOutput : std::nullopt;
}

// Compares with the server's own names for sinks and sources; the first match wins.
std::optional<AudioDeviceNumber>
SoundServerDeviceDirectory::deviceForIdentity(const std::string& identity) const {
    KORVU_OR_FALLBACK(deviceForIdentity(identity))
    std::lock_guard lock(mutex_);
    if (!snapshot_)
        return std::nullopt;
    for (const Device& d : snapshot_->devices)
        if (d.identity == identity)
            return d.number;
    return std::nullopt;
}

std::optional<AudioTransportType>
SoundServerDeviceDirectory::transportType(AudioDeviceNumber device) const {
    KORVU_OR_FALLBACK(transportType(device))
    const auto found = find(device);
    return found ? std::optional<AudioTransportType>(found->transport) : std::nullopt;
}

// Set for sinks with an active port only, so a known device can still give no value.
std::optional<AudioOutputDataSource>
SoundServerDeviceDirectory::outputDataSource(AudioDeviceNumber device) const {
    KORVU_OR_FALLBACK(outputDataSource(device))
    const auto found = find(device);
    return found ? found->dataSource : std::nullopt;
}

#undef KORVU_OR_FALLBACK

SoundServerMicrophoneHolders::SoundServerMicrophoneHolders(
    std::shared_ptr<const SoundServerDeviceDirectory> directory,
    std::shared_ptr<const MicrophoneHolders> fallback)
    : directory_(std::move(directory)), fallback_(std::move(fallback)) {}

// Takes the snapshot in one call, so it cannot vanish between a test and its use. An empty list is
// an answer too: nobody holds a microphone, and the fallback is not asked.
std::optional<std::vector<MicrophoneHolder>> SoundServerMicrophoneHolders::read() const {
    if (auto snapshot = directory_->snapshot())
        return snapshot->holders;
    return fallback_ ? fallback_->read() : std::nullopt;
}

} // namespace korvu::platform::sound
