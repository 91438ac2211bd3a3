/*
 * Turns raw answers of the device directory into lists, lookups, a route description and a JSON
 * summary. A device number of 0 and an empty text both count as missing. The connected query
 * searches the result of inputs, so a microphone must have a name to be found, while route looks
 * it up by identity and asks just for input channels. Nothing is cached, so a query that reads the
 * directory several times can see devices change in between.
 */
#include "audio/AudioDevices.h"

#include "core/json/JsonEncoder.h"

#include <numeric>

namespace korvu::audio {
namespace {

using platform::AudioDeviceNumber;
using platform::AudioOutputDataSource;
using platform::AudioTransportType;

// Folds an empty text into none, so callers have one kind of absence to test for.
std::optional<std::string> text(std::optional<std::string> value) {
    if (value && value->empty())
        return std::nullopt;
    return value;
}

// Sums the channels over the streams: {0, 2} gives 2. A failed read and an empty list both give 0.
// The 64-bit start value makes accumulate add in 64 bits.
std::uint64_t inputChannels(const AudioDevices::Directory& directory, AudioDeviceNumber device) {
    auto streams = directory.inputStreamChannels(device);
    if (!streams)
        return 0;
    return std::accumulate(streams->begin(), streams->end(), std::uint64_t{0});
}

// These names become the route's input and output texts, and route compares one of them with
// "builtin", so a renamed value must be changed there too.
std::string transportName(const AudioDevices::Directory& directory, AudioDeviceNumber device) {
    // "none" means that there is no device, whereas "unknown" below means that there is one whose
    // type could not be read.
    if (device == 0)
        return "none";
    auto type = directory.transportType(device);
    if (!type)
        return "unknown";
    switch (*type) {
    case AudioTransportType::builtIn:
        return "builtin";
    case AudioTransportType::usb:
        return "usb";
    case AudioTransportType::bluetooth:
    case AudioTransportType::bluetoothLowEnergy:
        return "bluetooth";
    case AudioTransportType::airPlay:
        return "airplay";
    case AudioTransportType::hdmi:
        return "hdmi";
    case AudioTransportType::displayPort:
        return "displayport";
    case AudioTransportType::aggregate:
    case AudioTransportType::automaticAggregate:
        return "aggregate";
    case AudioTransportType::virtualDevice:
        return "virtual";
    case AudioTransportType::unknown:
        return "unknown";
    case AudioTransportType::other:
        return "other";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default label, so
    // a compiler can warn when a new enumerator gets no name.
    return "other";
}

nlohmann::json encode(const AudioDevices::Device& device) {
    return {{"id", json::JsonEncoder::outsideText(device.id)},
            {"name", json::JsonEncoder::outsideText(device.name)}};
}

} // namespace

std::vector<AudioDevices::Device> AudioDevices::inputs(const Directory& directory) {
    std::vector<Device> result;
    auto devices = directory.devices();
    if (!devices)
        return result;
    for (auto device : *devices) {
        // A device without input channels is dropped before its identity and name are read.
        if (inputChannels(directory, device) == 0)
            continue;
        auto id = text(directory.identity(device));
        if (!id)
            continue;
        auto deviceName = text(directory.name(device));
        if (!deviceName)
            continue;
        result.push_back({std::move(*id), std::move(*deviceName)});
    }
    return result;
}

// Does not ask for input channels, so a default that is an output-only device is still returned,
// although inputs would leave it out.
std::optional<AudioDevices::Device> AudioDevices::systemDefault(const Directory& directory) {
    auto device = directory.defaultInputDevice();
    if (!device || *device == 0)
        return std::nullopt;
    auto id = text(directory.identity(*device));
    auto deviceName = text(directory.name(*device));
    if (!id || !deviceName)
        return std::nullopt;
    return Device{std::move(*id), std::move(*deviceName)};
}

std::optional<std::string> AudioDevices::connected(const Directory& directory,
                                                   const std::optional<std::string>& microphone) {
    if (!microphone)
        return std::nullopt;
    for (const auto& device : inputs(directory))
        if (device.id == *microphone)
            return microphone;
    return std::nullopt;
}

std::optional<platform::AudioDeviceNumber> AudioDevices::number(const Directory& directory,
                                                                const std::string& identity) {
    auto device = directory.deviceForIdentity(identity);
    // A translation to 0 means the same as a failed one: no such device.
    if (!device || *device == 0)
        return std::nullopt;
    return device;
}

std::optional<std::string> AudioDevices::name(const Directory& directory,
                                              platform::AudioDeviceNumber device) {
    if (device == 0)
        return std::nullopt;
    return text(directory.name(device));
}

AudioRoute AudioDevices::route(const Directory& directory,
                               const std::optional<std::string>& microphone) {
    AudioRoute route;
    std::optional<AudioDeviceNumber> chosen;
    // A chosen microphone counts only if its identity translates to a device with input channels.
    // Otherwise chosen ends up empty and the default input is used, for example when the identity
    // belongs to speakers.
    if (microphone) {
        chosen = number(directory, *microphone);
        if (chosen && inputChannels(directory, *chosen) == 0)
            chosen.reset();
    }
    // An unreadable or absent default becomes 0, which transportName turns into "none".
    route.inputDevice = chosen ? *chosen : directory.defaultInputDevice().value_or(0);
    route.outputDevice = directory.defaultOutputDevice().value_or(0);
    route.output = transportName(directory, route.outputDevice);
    // Stays unknown unless a built-in output reports one of the two data sources below. Other
    // outputs are not asked: a USB device whose source says headphones still gives "unknown".
    route.headphones = "unknown";
    if (route.output == "builtin") {
        auto source = directory.outputDataSource(route.outputDevice);
        if (source == AudioOutputDataSource::internalSpeaker)
            route.headphones = "no";
        if (source == AudioOutputDataSource::headphones)
            route.headphones = "yes";
    }
    route.input = transportName(directory, route.inputDevice);
    return route;
}

std::string AudioDevices::json(const Directory& directory) {
    // The whole summary is built inside the try, so an exception discards the partial result and
    // the caller still gets valid JSON.
    try {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& device : inputs(directory))
            devices.push_back(encode(device));
        nlohmann::json summary = {{"devices", std::move(devices)}};
        if (auto defaultInput = systemDefault(directory))
            summary["systemDefault"] = encode(*defaultInput);
        return json::JsonEncoder::encode(summary);
    } catch (const std::exception&) {
        return R"({"devices":[],"systemDefault":null})";
    }
}

} // namespace korvu::audio
