#pragma once

#include "platform/audio/AudioDeviceDirectory.h"

#include <mutex>

namespace korvu::platform {

// One row of the fake's table. An absent answer makes that query fail.
struct FakeAudioDevice {
    AudioDeviceNumber number = 0;
    std::optional<std::vector<std::uint32_t>> inputStreamChannels = std::vector<std::uint32_t>{};
    std::optional<std::string> identity;
    std::optional<std::string> name;
    std::optional<AudioTransportType> transport = AudioTransportType::unknown;
    std::optional<AudioOutputDataSource> dataSource;
    // Whether the identity translates back to this device.
    bool translatable = true;
};

// A device directory answered from a table, for tests. The table can be changed while
// another thread reads it.
class FakeAudioDeviceDirectory : public AudioDeviceDirectory {
public:
    struct Table {
        std::vector<FakeAudioDevice> devices;
        std::optional<AudioDeviceNumber> defaultInput; // absent: the query fails
        std::optional<AudioDeviceNumber> defaultOutput;
        bool listFails = false;
    };

    FakeAudioDeviceDirectory() = default;
    explicit FakeAudioDeviceDirectory(Table table) : table_(std::move(table)) {}

    void setTable(Table table);
    Table table() const;
    // How many queries were answered (or failed), for tests of polling.
    int queries() const;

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

private:
    const FakeAudioDevice* find(AudioDeviceNumber device) const; // with mutex_ held

    mutable std::mutex mutex_;
    Table table_;
    mutable int queries_ = 0;
};

} // namespace korvu::platform
