#pragma once

#include "platform/audio/AudioDeviceDirectory.h"

#include <filesystem>

namespace korvu::platform {

// The machine's ALSA sound cards as the kernel lists them under /proc/asound, read afresh at
// every query; no sound server and no library are involved. Each PCM device is one device:
// number (card << 16 | device) + 1, identity "hw:CARD=<card id>,DEV=<device>". What the kernel
// listing cannot tell is reported as a failed query: the data source of an output (jack state)
// always, the transport when the driver is not one named here. The default devices are device
// 0 of card 0, which is what ALSA's "default" opens without a configuration of its own.
// Without /proc/asound (no sound hardware, a container) there are no devices.
class LinuxAudioDeviceDirectory : public AudioDeviceDirectory {
public:
    explicit LinuxAudioDeviceDirectory(std::filesystem::path root = "/proc/asound");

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

    // One PCM device of the listing.
    struct Pcm {
        int card = 0;
        int device = 0;
        std::string cardId;   // "PCH"
        std::string driver;   // "HDA-Intel"
        std::string cardName; // "HDA Intel PCH"
        std::string name;     // "ALC3246 Analog"
        int playbackStreams = 0;
        int captureStreams = 0;
        AudioDeviceNumber number() const;
    };
    // The listing; an absent or unreadable "pcm" file is a failure, an absent "cards" file
    // leaves the card fields empty.
    std::optional<std::vector<Pcm>> listing() const;

private:
    std::optional<Pcm> find(AudioDeviceNumber device) const;

    std::filesystem::path root_;
};

} // namespace korvu::platform
