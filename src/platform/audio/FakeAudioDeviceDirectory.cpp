/*
 * Answers audio device queries from a table in memory, with one mutex guarding both the table and
 * the query counter. Questions about one device go through find, which counts the query and looks
 * up the row; the other queries count themselves. Each query so adds exactly one to the counter,
 * whether it succeeds or fails, while setting or copying the table adds nothing.
 */
#include "platform/audio/FakeAudioDeviceDirectory.h"

namespace korvu::platform {

void FakeAudioDeviceDirectory::setTable(Table table) {
    std::lock_guard lock(mutex_);
    table_ = std::move(table);
}

FakeAudioDeviceDirectory::Table FakeAudioDeviceDirectory::table() const {
    std::lock_guard lock(mutex_);
    return table_;
}

int FakeAudioDeviceDirectory::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

// Takes no lock, since its callers hold mutex_ and a std::mutex cannot be locked twice by one
// thread. The pointer leads into table_, so it must not be used after the lock is released:
// setTable may replace the rows.
const FakeAudioDevice* FakeAudioDeviceDirectory::find(AudioDeviceNumber device) const {
    ++queries_;
    // A row left at number 0 is never found here, though devices() still lists it.
    if (device == 0)
        return nullptr;
    for (const auto& d : table_.devices)
        if (d.number == device)
            return &d;
    return nullptr;
}

std::optional<std::vector<AudioDeviceNumber>> FakeAudioDeviceDirectory::devices() const {
    std::lock_guard lock(mutex_);
    ++queries_;
    // An empty table is not a failure: it gives an empty list.
    if (table_.listFails)
        return std::nullopt;
    std::vector<AudioDeviceNumber> numbers;
    for (const auto& d : table_.devices)
        numbers.push_back(d.number);
    return numbers;
}

std::optional<std::vector<std::uint32_t>>
FakeAudioDeviceDirectory::inputStreamChannels(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(device);
    if (d == nullptr)
        return std::nullopt;
    // The answer can still be absent here, when the row exists but leaves this field unset.
    return d->inputStreamChannels;
}

std::optional<std::string> FakeAudioDeviceDirectory::identity(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(device);
    if (d == nullptr)
        return std::nullopt;
    return d->identity;
}

std::optional<std::string> FakeAudioDeviceDirectory::name(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(device);
    if (d == nullptr)
        return std::nullopt;
    return d->name;
}

std::optional<AudioDeviceNumber> FakeAudioDeviceDirectory::defaultInputDevice() const {
    std::lock_guard lock(mutex_);
    ++queries_;
    // Given as stored, without checking that the table has a device of that number.
    return table_.defaultInput;
}

std::optional<AudioDeviceNumber> FakeAudioDeviceDirectory::defaultOutputDevice() const {
    std::lock_guard lock(mutex_);
    ++queries_;
    return table_.defaultOutput;
}

std::optional<AudioDeviceNumber>
FakeAudioDeviceDirectory::deviceForIdentity(const std::string& identity) const {
    std::lock_guard lock(mutex_);
    ++queries_;
    // A row without an identity matches no string, not even an empty one. A row that is not
    // translatable is passed over, and the search goes on to later rows with the same identity.
    for (const auto& d : table_.devices)
        if (d.identity == identity && d.translatable)
            return d.number;
    return std::nullopt;
}

std::optional<AudioTransportType>
FakeAudioDeviceDirectory::transportType(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(device);
    if (d == nullptr)
        return std::nullopt;
    return d->transport;
}

std::optional<AudioOutputDataSource>
FakeAudioDeviceDirectory::outputDataSource(AudioDeviceNumber device) const {
    std::lock_guard lock(mutex_);
    const auto* d = find(device);
    if (d == nullptr)
        return std::nullopt;
    return d->dataSource;
}

} // namespace korvu::platform
