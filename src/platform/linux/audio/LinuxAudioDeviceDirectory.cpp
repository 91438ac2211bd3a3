/*
 * Turns the text files "pcm" and "cards" into audio devices and answers queries about them.
 * listing() parses both files and joins them by card number; find() picks one entry by its device
 * number, and the other queries work on one of these two results. Nothing is cached, so two
 * queries in a row may see different hardware. None mostly stands for a failed or unanswerable
 * query, while an empty list or a zero is a real answer.
 */
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace korvu::platform {
namespace {

// An empty file gives an empty string; none is kept for a file that cannot be opened or fails
// while being read.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::string trim(std::string_view s) {
    auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    auto end = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(begin, end - begin + 1));
}

// Accepts a number only when it fills the whole text: "03" gives 3, while "", "xx", "1x", "-1" and
// a value too large for int give none.
std::optional<int> parseNumber(std::string_view s) {
    int value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0)
        return std::nullopt;
    return value;
}

struct Card {
    std::string id, driver, name;
};

// Lines such as " 0 [PCH            ]: HDA-Intel - HDA Intel PCH"; the indented line after
// each (the long name) is skipped.
std::map<int, Card> parseCards(const std::string& text) {
    std::map<int, Card> cards;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto open = line.find('[');
        // The search starts at the opening bracket, so the two delimiters are found in order. A
        // line without "[" is dropped by the next test.
        auto close = line.find("]: ", open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        auto number = parseNumber(trim(std::string_view(line).substr(0, open)));
        if (!number)
            continue;
        Card card;
        card.id = trim(std::string_view(line).substr(open + 1, close - open - 1));
        // Skips the three characters of "]: ". For the example line the id is "PCH" and the rest
        // is "HDA-Intel - HDA Intel PCH".
        std::string_view rest = std::string_view(line).substr(close + 3);
        // The dash needs a space on both sides, so the hyphen inside "HDA-Intel" does not split
        // the driver. Without such a dash, the whole rest serves as both driver and name.
        auto dash = rest.find(" - ");
        card.driver = trim(rest.substr(0, dash));
        card.name = dash == std::string_view::npos ? card.driver : trim(rest.substr(dash + 3));
        cards[*number] = std::move(card);
    }
    return cards;
}

// Counts a trailing segment such as "capture 1".
bool streamSegment(std::string_view segment, std::string_view kind, int& count) {
    // For "capture 1" the kind takes 7 characters, a space must follow at index 7 and at least one
    // more character after it. The count is written only when the segment matches, so a failed try
    // leaves it as it was.
    if (segment.substr(0, kind.size()) != kind || segment.size() <= kind.size() + 1 ||
        segment[kind.size()] != ' ')
        return false;
    auto value = parseNumber(segment.substr(kind.size() + 1));
    if (!value)
        return false;
    count = *value;
    return true;
}

constexpr std::string_view separator = " : ";

} // namespace

AudioDeviceNumber LinuxAudioDeviceDirectory::Pcm::number() const {
    // The added 1 keeps 0 free to mean no device. Card 0 device 3 becomes 4, and card 1 device 0
    // becomes 65536 + 1 = 65537.
    return ((static_cast<AudioDeviceNumber>(card) & 0x7fff) << 16 |
            (static_cast<AudioDeviceNumber>(device) & 0xffff)) +
           1;
}

LinuxAudioDeviceDirectory::LinuxAudioDeviceDirectory(std::filesystem::path root)
    : root_(std::move(root)) {}

// Lines such as "00-00: ALC3246 Analog : ALC3246 Analog : playback 1 : capture 1".
std::optional<std::vector<LinuxAudioDeviceDirectory::Pcm>>
LinuxAudioDeviceDirectory::listing() const {
    auto pcmText = readFile(root_ / "pcm");
    if (!pcmText)
        return std::nullopt;
    auto cards = parseCards(readFile(root_ / "cards").value_or(""));
    std::vector<Pcm> pcms;
    std::istringstream lines(*pcmText);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos)
            continue;
        std::string_view address = std::string_view(line).substr(0, colon);
        auto dash = address.find('-');
        if (dash == std::string_view::npos)
            continue;
        auto card = parseNumber(address.substr(0, dash));
        auto device = parseNumber(address.substr(dash + 1));
        // Values beyond the bits that number() keeps would be cut off there and could give two
        // devices the same number, so such lines are left out.
        if (!card || !device || *card > 0x7fff || *device > 0xffff)
            continue;

        std::vector<std::string> segments;
        // The example line splits into four segments: the id, the name, "playback 1" and "capture
        // 1".
        std::string_view rest = std::string_view(line).substr(colon + 2);
        for (;;) {
            auto at = rest.find(separator);
            segments.push_back(trim(rest.substr(0, at)));
            if (at == std::string_view::npos)
                break;
            rest = rest.substr(at + separator.size());
        }
        Pcm pcm;
        pcm.card = *card;
        pcm.device = *device;
        // Stream counts are taken from the end until a segment is not one, in whichever order they
        // stand. A direction the line does not mention keeps its count of 0.
        while (!segments.empty() &&
               (streamSegment(segments.back(), "playback", pcm.playbackStreams) ||
                streamSegment(segments.back(), "capture", pcm.captureStreams)))
            segments.pop_back();
        // What is left is the PCM's id and then its name.
        if (!segments.empty())
            pcm.name = segments.size() > 1 ? segments[1] : segments[0];
        // A card missing from the "cards" file leaves these fields empty; identity() then gives
        // none and name() falls back to the PCM's own name.
        if (auto it = cards.find(*card); it != cards.end()) {
            pcm.cardId = it->second.id;
            pcm.driver = it->second.driver;
            pcm.cardName = it->second.name;
        }
        pcms.push_back(std::move(pcm));
    }
    return pcms;
}

std::optional<LinuxAudioDeviceDirectory::Pcm>
LinuxAudioDeviceDirectory::find(AudioDeviceNumber device) const {
    // number() starts at 1, so 0 can match nothing and the files need not be read.
    if (device == 0)
        return std::nullopt;
    auto pcms = listing();
    if (!pcms)
        return std::nullopt;
    for (auto& pcm : *pcms)
        if (pcm.number() == device)
            return pcm;
    return std::nullopt;
}

std::optional<std::vector<AudioDeviceNumber>> LinuxAudioDeviceDirectory::devices() const {
    auto pcms = listing();
    if (!pcms) {
        // No sound cards at all is an empty directory, not a failure.
        std::error_code ec;
        // Only a folder known to be absent counts as no devices; an error while checking is a
        // failure like any other.
        if (!std::filesystem::exists(root_, ec) && !ec)
            return std::vector<AudioDeviceNumber>{};
        return std::nullopt;
    }
    std::vector<AudioDeviceNumber> numbers;
    for (const auto& pcm : *pcms)
        numbers.push_back(pcm.number());
    return numbers;
}

// The listing does not tell a capture stream's channel count without opening the device;
// every capture substream has at least one channel.
std::optional<std::vector<std::uint32_t>>
LinuxAudioDeviceDirectory::inputStreamChannels(AudioDeviceNumber device) const {
    auto pcm = find(device);
    if (!pcm)
        return std::nullopt;
    // One entry of 1 for each capture substream: "capture 2" gives {1, 1}, and a playback-only
    // device gives an empty list rather than none.
    return std::vector<std::uint32_t>(static_cast<std::size_t>(pcm->captureStreams), 1);
}

std::optional<std::string> LinuxAudioDeviceDirectory::identity(AudioDeviceNumber device) const {
    auto pcm = find(device);
    if (!pcm || pcm->cardId.empty())
        return std::nullopt;
    // Built from the card's id, not its index. deviceForIdentity() builds the same string to
    // compare, so the two formats must change together.
    return "hw:CARD=" + pcm->cardId + ",DEV=" + std::to_string(pcm->device);
}

std::optional<std::string> LinuxAudioDeviceDirectory::name(AudioDeviceNumber device) const {
    auto pcm = find(device);
    if (!pcm)
        return std::nullopt;
    // The card's name goes in front, as in "HDA Intel PCH: ALC3246 Analog", unless it is empty or
    // would only repeat the PCM's name.
    if (pcm->cardName.empty() || pcm->cardName == pcm->name)
        return pcm->name;
    if (pcm->name.empty())
        return pcm->cardName;
    return pcm->cardName + ": " + pcm->name;
}

std::optional<AudioDeviceNumber> LinuxAudioDeviceDirectory::defaultInputDevice() const {
    // A default Pcm is card 0, device 0, so this looks up number 1. If it is listed but cannot
    // capture, the answer is 0, no default; if it is not listed, the query fails with none.
    auto pcm = find(Pcm{}.number());
    if (!pcm)
        return std::nullopt;
    return pcm->captureStreams > 0 ? pcm->number() : 0;
}

std::optional<AudioDeviceNumber> LinuxAudioDeviceDirectory::defaultOutputDevice() const {
    auto pcm = find(Pcm{}.number());
    if (!pcm)
        return std::nullopt;
    // As for input: 0 when the device exists without a playback stream.
    return pcm->playbackStreams > 0 ? pcm->number() : 0;
}

// The reverse of identity(), by comparing the rebuilt string of each listed PCM. Those without a
// card id have no identity and are passed over, so they cannot match a malformed one.
std::optional<AudioDeviceNumber>
LinuxAudioDeviceDirectory::deviceForIdentity(const std::string& identity) const {
    auto pcms = listing();
    if (!pcms)
        return std::nullopt;
    for (const auto& pcm : *pcms)
        if (!pcm.cardId.empty() &&
            identity == "hw:CARD=" + pcm.cardId + ",DEV=" + std::to_string(pcm.device))
            return pcm.number();
    return std::nullopt;
}

std::optional<AudioTransportType>
LinuxAudioDeviceDirectory::transportType(AudioDeviceNumber device) const {
    auto pcm = find(device);
    if (!pcm)
        return std::nullopt;
    // The order matters: an HDMI output on an "HDA-Intel" card must be recognised by its name
    // before the driver test calls it built in, and the USB and virtual drivers win over whatever
    // the name says.
    if (pcm->driver == "USB-Audio")
        return AudioTransportType::usb;
    if (pcm->driver == "Loopback" || pcm->driver == "Dummy")
        return AudioTransportType::virtualDevice;
    if (pcm->name.find("HDMI") != std::string::npos)
        return AudioTransportType::hdmi;
    if (pcm->driver == "HDA-Intel" || pcm->driver.rfind("sof-", 0) == 0)
        return AudioTransportType::builtIn;
    return std::nullopt;
}

// Jack state lives behind the control interface, not in the listing.
std::optional<AudioOutputDataSource>
LinuxAudioDeviceDirectory::outputDataSource(AudioDeviceNumber) const {
    return std::nullopt;
}

} // namespace korvu::platform
