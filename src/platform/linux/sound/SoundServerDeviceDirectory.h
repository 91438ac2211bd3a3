#pragma once

#include "platform/audio/AudioDeviceDirectory.h"
#include "platform/audio/MicrophoneHolders.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvu::platform::sound {

// The audio devices as the desktop's sound server knows them: its sinks (outputs) and sources
// (inputs; a sink's monitor is not a microphone and is left out), their persistent names as
// identities and descriptions as names, the defaults, the transport from the device's bus and
// form factor, an output's data source from its active port. A thread of its own keeps a copy
// current from the server's change events (within milliseconds of a change), takes a listing
// again when the server did not answer it in time, and connects again when the server goes and
// comes back; queries read that copy. While no server answers, the fallback directory answers
// instead.
//
// Device numbers: a source of index i is 2i + 1, a sink 2i + 2 (the server numbers sinks and
// sources apart, and PipeWire gives a sink and its monitor one index).
class SoundServerDeviceDirectory final : public AudioDeviceDirectory {
public:
    struct Device {
        AudioDeviceNumber number = 0;
        bool input = false;
        std::string identity;
        std::string name;
        std::uint32_t channels = 0;
        AudioTransportType transport = AudioTransportType::unknown;
        std::optional<AudioOutputDataSource> dataSource;
    };
    struct Snapshot {
        std::vector<Device> devices;
        std::optional<AudioDeviceNumber> defaultInput;
        std::optional<AudioDeviceNumber> defaultOutput;
        // The clients recording from a source that is not a monitor.
        std::vector<MicrophoneHolder> holders;
    };

    // Waits up to `firstAnswer` for the server's first listing (no wait when none answers).
    explicit SoundServerDeviceDirectory(
        std::shared_ptr<const AudioDeviceDirectory> fallback,
        std::chrono::milliseconds firstAnswer = std::chrono::milliseconds(1500));
    ~SoundServerDeviceDirectory() override;
    SoundServerDeviceDirectory(const SoundServerDeviceDirectory&) = delete;
    SoundServerDeviceDirectory& operator=(const SoundServerDeviceDirectory&) = delete;

    // Whether a server answers now.
    bool connected() const;
    // The latest listing; none while no server answers.
    std::optional<Snapshot> snapshot() const;
    // Counts the listings taken, for waits on a change.
    std::uint64_t generation() const;

    std::optional<std::vector<AudioDeviceNumber>> devices() const override;
    std::optional<std::vector<std::uint32_t>>
    inputStreamChannels(AudioDeviceNumber device) const override;
    std::optional<std::string> identity(AudioDeviceNumber device) const override;
    std::optional<std::string> name(AudioDeviceNumber device) const override;
    std::optional<AudioDeviceNumber> defaultInputDevice() const override;
    std::optional<AudioDeviceNumber> defaultOutputDevice() const override;
    std::optional<AudioDeviceNumber> deviceForIdentity(const std::string& identity) const override;
    std::optional<AudioTransportType> transportType(AudioDeviceNumber device) const override;
    std::optional<AudioOutputDataSource> outputDataSource(AudioDeviceNumber device) const override;

    // What the server says of a device, for the transport and data source.
    struct Traits {
        std::string bus;         // "device.bus": usb, bluetooth, pci, ...
        std::string api;         // "device.api": alsa, bluez5, ...
        std::string formFactor;  // "device.form_factor"
        std::string deviceClass; // "device.class": sound, abstract, filter, monitor, ...
        bool hardware = false;
        std::string portName; // the active port's
        std::string portDescription;
        int portType = 0;      // pa_device_port_type_t
        int portAvailable = 0; // pa_port_available_t
        bool hasPort = false;
    };
    static AudioTransportType transportOf(const Traits& traits);
    // The id a recording stream's application is known by, from the application id, process
    // binary and name it gives the server: the meeting finder's id when one of them is a known
    // application's, else the first that is not empty.
    static std::string holderApplication(const std::string& id, const std::string& binary,
                                         const std::string& name);
    // An output's data source; none when it has no active port.
    static std::optional<AudioOutputDataSource> dataSourceOf(const Traits& traits);

private:
    void run();
    std::optional<Device> find(AudioDeviceNumber device) const;

    const std::shared_ptr<const AudioDeviceDirectory> fallback_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Snapshot> snapshot_;
    std::uint64_t generation_ = 0;
    bool attempted_ = false; // the first connection attempt has ended
    bool dirty_ = false;
    bool lost_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// The microphone holders from the server's record streams; the fallback's while no server
// answers.
class SoundServerMicrophoneHolders final : public MicrophoneHolders {
public:
    SoundServerMicrophoneHolders(std::shared_ptr<const SoundServerDeviceDirectory> directory,
                                 std::shared_ptr<const MicrophoneHolders> fallback);
    std::optional<std::vector<MicrophoneHolder>> read() const override;

private:
    std::shared_ptr<const SoundServerDeviceDirectory> directory_;
    std::shared_ptr<const MicrophoneHolders> fallback_;
};

} // namespace korvu::platform::sound
