#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

// A device's number in the directory; 0 names no device.
using AudioDeviceNumber = std::uint32_t;

// How a device is attached.
enum class AudioTransportType {
    unknown, // the system knows the device but not how it is attached
    builtIn,
    usb,
    bluetooth,
    bluetoothLowEnergy,
    airPlay,
    hdmi,
    displayPort,
    aggregate,
    automaticAggregate,
    virtualDevice,
    other, // a kind without a name of its own here (Thunderbolt, FireWire, PCI, ...)
};

// What a built-in output plays to.
enum class AudioOutputDataSource { internalSpeaker, headphones, other };

// The questions the audio code asks of the machine's audio devices. Every answer is read
// afresh at the call; std::nullopt means the query failed. Implementations are thread-safe.
class AudioDeviceDirectory {
public:
    virtual ~AudioDeviceDirectory() = default;

    // Every device, in the system's order.
    virtual std::optional<std::vector<AudioDeviceNumber>> devices() const = 0;
    // The channel count of each of the device's input streams (empty: no input streams).
    virtual std::optional<std::vector<std::uint32_t>>
    inputStreamChannels(AudioDeviceNumber device) const = 0;
    // The device's persistent identity.
    virtual std::optional<std::string> identity(AudioDeviceNumber device) const = 0;
    // The device's human-readable name.
    virtual std::optional<std::string> name(AudioDeviceNumber device) const = 0;
    virtual std::optional<AudioDeviceNumber> defaultInputDevice() const = 0;
    virtual std::optional<AudioDeviceNumber> defaultOutputDevice() const = 0;
    // The device that has the given persistent identity.
    virtual std::optional<AudioDeviceNumber>
    deviceForIdentity(const std::string& identity) const = 0;
    virtual std::optional<AudioTransportType> transportType(AudioDeviceNumber device) const = 0;
    // What the device's output plays to.
    virtual std::optional<AudioOutputDataSource>
    outputDataSource(AudioDeviceNumber device) const = 0;
};

} // namespace korvu::platform
