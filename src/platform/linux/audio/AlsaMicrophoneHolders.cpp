/*
 * Walks the sound folder from cards to capture devices to substreams and collects the processes
 * that own them. ownerOf() takes the process number from a substream's status file, and read()
 * then looks up that process's name in the second folder. Both roots are given to the constructor,
 * so a test can point them at folders of its own.
 */
#include "platform/linux/audio/AlsaMicrophoneHolders.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>

namespace korvu::platform {

namespace {

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// "owner_pid   : 1234" in a substream's status; none when it is closed.
std::optional<std::int32_t> ownerOf(const std::filesystem::path& status) {
    // A file that cannot be opened yields no lines, so it ends as none, like a closed substream.
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (!startsWith(line, "owner_pid"))
            continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            return std::nullopt;
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        // std::from_chars does not skip leading spaces: after the colon of "owner_pid   : 1234"
        // the rest is " 1234", which it would refuse.
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        std::int32_t pid = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
        if (ec != std::errc() || pid <= 0)
            return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

} // namespace

AlsaMicrophoneHolders::AlsaMicrophoneHolders(std::filesystem::path asound,
                                             std::filesystem::path proc)
    : asound_(std::move(asound)), proc_(std::move(proc)) {}

std::optional<std::vector<MicrophoneHolder>> AlsaMicrophoneHolders::read() const {
    std::vector<MicrophoneHolder> holders;
    std::error_code ec;
    // No sound folder means an empty list, not a failed read.
    if (!std::filesystem::is_directory(asound_, ec))
        return holders;
    for (const auto& card : std::filesystem::directory_iterator(asound_, ec)) {
        const std::string cardName = card.path().filename().string();
        if (!startsWith(cardName, "card") || !card.is_directory(ec))
            continue;
        for (const auto& pcm : std::filesystem::directory_iterator(card.path(), ec)) {
            const std::string pcmName = pcm.path().filename().string();
            // The last letter tells the direction: "pcm0c" captures and is kept, "pcm0p" plays
            // back and is skipped. The prefix test comes first, so back() is not called on an
            // empty name.
            if (!startsWith(pcmName, "pcm") || pcmName.back() != 'c' || !pcm.is_directory(ec))
                continue;
            for (const auto& sub : std::filesystem::directory_iterator(pcm.path(), ec)) {
                if (!startsWith(sub.path().filename().string(), "sub"))
                    continue;
                const auto pid = ownerOf(sub.path() / "status");
                if (!pid)
                    continue;
                // When the process has no readable name file, the name stays empty and the holder
                // is still listed.
                std::ifstream comm(proc_ / std::to_string(*pid) / "comm");
                std::string name;
                std::getline(comm, name);
                MicrophoneHolder holder{*pid, name};
                // A process that holds several substreams is reported once.
                if (std::find(holders.begin(), holders.end(), holder) == holders.end())
                    holders.push_back(std::move(holder));
            }
        }
    }
    if (ec)
        return std::nullopt;
    return holders;
}

} // namespace korvu::platform
