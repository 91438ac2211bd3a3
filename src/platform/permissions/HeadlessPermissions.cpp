/*
 * Works out microphone permission from device files: it scans a directory for ALSA capture nodes
 * and tests whether this process may read and write one. A single accessible node is enough for
 * authorized, and nodes that all refuse mean denied. A request prompts nobody; it repeats the scan
 * and turns the result into yes or no.
 */
#include "platform/permissions/HeadlessPermissions.h"

#include <cctype>
#include <dirent.h>
#include <string_view>
#include <unistd.h>

namespace korvu::platform {
namespace {

// "pcmC0D0c": an ALSA PCM capture node of card 0, device 0.
bool isCaptureNode(std::string_view name) {
    // Moves `at` past a run of digits and tells whether there was at least one, so card 12 passes
    // and a missing number does not.
    auto digits = [&](std::size_t& at) {
        const std::size_t begin = at;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
            ++at;
        return at > begin;
    };
    if (name.substr(0, 4) != "pcmC")
        return false;
    std::size_t at = 4;
    if (!digits(at) || at >= name.size() || name[at] != 'D')
        return false;
    ++at;
    if (!digits(at))
        return false;
    // The 'c' must be the last character: in "pcmC0D0c" `at` is 7 and the size 8. The length is
    // compared first, so name[at] is not read past the end.
    return at + 1 == name.size() && name[at] == 'c';
}

} // namespace

HeadlessPermissions::HeadlessPermissions(std::string deviceDirectory)
    : deviceDirectory_(std::move(deviceDirectory)) {}

MicrophoneAuthorization HeadlessPermissions::microphoneAuthorization() const {
    DIR* directory = opendir(deviceDirectory_.c_str());
    // A directory that cannot be opened answers the same as one without capture nodes.
    if (directory == nullptr)
        return MicrophoneAuthorization::notDetermined;
    bool found = false;
    bool accessible = false;
    while (dirent* entry = readdir(directory)) {
        if (!isCaptureNode(entry->d_name))
            continue;
        found = true;
        const std::string path = deviceDirectory_ + "/" + entry->d_name;
        if (access(path.c_str(), R_OK | W_OK) == 0) {
            accessible = true;
            break;
        }
    }
    closedir(directory);
    if (!found)
        return MicrophoneAuthorization::notDetermined;
    return accessible ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
}

Task<bool> HeadlessPermissions::requestMicrophoneAccess() {
    const MicrophoneAuthorization answer = microphoneAuthorization();
    // Whatever is not a refusal counts as yes, so a machine with no capture node gets true.
    co_return answer != MicrophoneAuthorization::denied&& answer !=
        MicrophoneAuthorization::restricted;
}

} // namespace korvu::platform
