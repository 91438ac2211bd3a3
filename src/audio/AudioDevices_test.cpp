/*
 * Feeds tables of fake devices to the device queries and compares lists, lookups, JSON text and
 * route fields with exact values. A table holds the devices, then the default input number, the
 * default output number and, where given, a flag that makes the device list fail. Plain tests
 * cover the list, the lookups and the JSON. The route has a parameterized suite whose cases pair a
 * table and an optional microphone with the expected text and input number.
 */
#include "audio/AudioDevices.h"
#include "platform/audio/FakeAudioDeviceDirectory.h"

#include <cctype>
#include <gtest/gtest.h>

namespace korvu::audio {
namespace {

using platform::AudioOutputDataSource;
using platform::AudioTransportType;
using platform::FakeAudioDevice;
using platform::FakeAudioDeviceDirectory;
using Table = FakeAudioDeviceDirectory::Table;

// One stream with one channel is the least that counts as an input. The data source stays unset.
FakeAudioDevice input(platform::AudioDeviceNumber number, std::string id, std::string name,
                      AudioTransportType transport = AudioTransportType::builtIn) {
    return {number, std::vector<std::uint32_t>{1}, std::move(id), std::move(name), transport, {}};
}

// The stream list is present but empty, which is a successful read without input channels. A reset
// optional would stand for a failed read instead.
FakeAudioDevice output(platform::AudioDeviceNumber number, std::string id, std::string name,
                       AudioTransportType transport = AudioTransportType::builtIn,
                       std::optional<AudioOutputDataSource> source = {}) {
    return {number, std::vector<std::uint32_t>{}, std::move(id), std::move(name), transport,
            source};
}

TEST(AudioDevicesInputs, ListsOnlyDevicesWithInputChannelsIdentityAndName) {
    auto stereo = input(1, "mic-1", "Built-in Microphone");
    // The sum over the streams decides, not the first stream: 0 + 2 = 2, so this device is listed.
    stereo.inputStreamChannels = std::vector<std::uint32_t>{0, 2};
    auto noStreams = input(2, "out-only", "Speakers");
    noStreams.inputStreamChannels = std::vector<std::uint32_t>{};
    auto zeroChannels = input(3, "zero", "Zero");
    // Having streams is not enough: 0 + 0 = 0 channels, so this device is left out.
    zeroChannels.inputStreamChannels = std::vector<std::uint32_t>{0, 0};
    auto failedStreams = input(4, "failed", "Failed");
    // A failed read counts as no channels, so the device is dropped without an error.
    failedStreams.inputStreamChannels.reset();
    // The next devices do have an input channel, so only their identity or name can exclude them.
    auto emptyName = input(5, "no-name", "");
    auto noIdentity = input(6, "", "Nameless");
    auto missingName = input(7, "missing", "x");
    // An absent name must exclude the device just as the empty name of device 5 does.
    missingName.name.reset();
    FakeAudioDeviceDirectory directory({{stereo, noStreams, zeroChannels, failedStreams, emptyName,
                                         noIdentity, missingName, input(8, "usb-1", "USB Mic")},
                                        1,
                                        2});
    // Of the eight devices, 1 and 8 remain, in table order.
    std::vector<AudioDevices::Device> expected = {{"mic-1", "Built-in Microphone"},
                                                  {"usb-1", "USB Mic"}};
    EXPECT_EQ(AudioDevices::inputs(directory), expected);
}

TEST(AudioDevicesInputs, FailedDeviceListGivesNothing) {
    // The final true makes the device list unreadable, while the default numbers and the device's
    // own properties can still be read.
    FakeAudioDeviceDirectory directory({{input(1, "mic", "Mic")}, 1, 1, true});
    EXPECT_TRUE(AudioDevices::inputs(directory).empty());
    EXPECT_EQ(AudioDevices::connected(directory, std::string("mic")), std::nullopt);
    // systemDefault reads the default's number, identity and name without going through the list,
    // so an empty list can stand next to a default.
    EXPECT_EQ(AudioDevices::json(directory),
              R"({"devices":[],"systemDefault":{"id":"mic","name":"Mic"}})");
}

TEST(AudioDevicesQueries, DefaultConnectedNumberAndName) {
    // One table holds a proper input, an output-only device and an input without a name, which
    // gives the queries both answers to accept and answers to refuse.
    auto speakers = output(9, "spk", "Speakers");
    auto nameless = input(4, "nameless", "");
    FakeAudioDeviceDirectory directory({{input(1, "mic", "Mic"), speakers, nameless}, 1, 9});
    EXPECT_EQ(AudioDevices::systemDefault(directory), (AudioDevices::Device{"mic", "Mic"}));
    EXPECT_EQ(AudioDevices::connected(directory, std::string("mic")), "mic");
    // The speakers are present but have no input channels, so they are not connected as a
    // microphone.
    EXPECT_EQ(AudioDevices::connected(directory, std::string("spk")), std::nullopt);
    EXPECT_EQ(AudioDevices::connected(directory, std::nullopt), std::nullopt);
    // Unlike connected, the number lookup does not ask for input channels, so the same identity is
    // found here.
    EXPECT_EQ(AudioDevices::number(directory, "spk"), 9u);
    EXPECT_EQ(AudioDevices::number(directory, "unknown"), std::nullopt);
    EXPECT_EQ(AudioDevices::name(directory, 9), "Speakers");
    // Number 0 is refused before the directory is asked. Number 4 below does exist, but its empty
    // name counts as none.
    EXPECT_EQ(AudioDevices::name(directory, 0), std::nullopt);
    EXPECT_EQ(AudioDevices::name(directory, 4), std::nullopt);

    // A default without input channels is still the default; one without a name is none.
    directory.setTable({{input(1, "mic", "Mic"), speakers, nameless}, 9, 9});
    EXPECT_EQ(AudioDevices::systemDefault(directory), (AudioDevices::Device{"spk", "Speakers"}));
    directory.setTable({{input(1, "mic", "Mic"), speakers, nameless}, 4, 9});
    EXPECT_EQ(AudioDevices::systemDefault(directory), std::nullopt);
    // A default number of 0 and an absent one, tried next, must both mean that there is no default
    // input.
    directory.setTable({{input(1, "mic", "Mic")}, 0, 9});
    EXPECT_EQ(AudioDevices::systemDefault(directory), std::nullopt);
    directory.setTable({{input(1, "mic", "Mic")}, std::nullopt, 9});
    EXPECT_EQ(AudioDevices::systemDefault(directory), std::nullopt);
}

TEST(AudioDevicesJson, SummaryWithAndWithoutDefault) {
    // The quotes in the first name make the test cover JSON escaping as well. The default is
    // device 2, which shows that it need not be the first in the list.
    FakeAudioDeviceDirectory directory(
        {{input(1, "mic", "Mic \"A\""), input(2, "usb", "USB")}, 2, 0});
    EXPECT_EQ(AudioDevices::json(directory),
              R"({"devices":[{"id":"mic","name":"Mic \"A\""},{"id":"usb","name":"USB"}],)"
              R"("systemDefault":{"id":"usb","name":"USB"}})");
    directory.setTable({{input(1, "mic", "Mic")}, std::nullopt, 0});
    EXPECT_EQ(AudioDevices::json(directory), R"({"devices":[{"id":"mic","name":"Mic"}]})");
    // Even an empty table gives a devices array, so a reader can count on that key.
    directory.setTable({});
    EXPECT_EQ(AudioDevices::json(directory), R"({"devices":[]})");
}

// The input number is checked apart from fields, because the text names just the kind of device:
// two built-in inputs would look the same in it. The what text also becomes the test's name, so it
// must differ between cases in its letters and digits.
struct RouteCase {
    const char* what;
    Table table;
    std::optional<std::string> microphone;
    const char* fields;
    platform::AudioDeviceNumber inputDevice;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by its
// description; without it, a failure would show the struct as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.what;
}

class AudioDevicesRoute : public testing::TestWithParam<RouteCase> {};

TEST_P(AudioDevicesRoute, Fields) {
    const auto& c = GetParam();
    FakeAudioDeviceDirectory directory(c.table);
    // A single call gives both values compared below, so the text and the number describe the same
    // route.
    auto route = AudioDevices::route(directory, c.microphone);
    EXPECT_EQ(route.fields(), c.fields) << c.what;
    EXPECT_EQ(route.inputDevice, c.inputDevice) << c.what;
}

// The two microphones have different numbers, 1 and 2, so the expected input number shows which
// one a route took.
const auto mic = input(1, "mic", "Mic");
const auto usbMic = input(2, "usb-mic", "USB Mic", AudioTransportType::usb);
const auto speakers = output(3, "spk", "Speakers", AudioTransportType::builtIn,
                             AudioOutputDataSource::internalSpeaker);
// Has the same number and identity as speakers and differs only in its data source, so the pair
// isolates the effect of that source on the headphones field.
const auto jack =
    output(3, "spk", "Speakers", AudioTransportType::builtIn, AudioOutputDataSource::headphones);
// Serves as input and output at once. Its data source says headphones, yet the route must report
// "unknown", because the source is consulted only for a built-in output.
auto headset() {
    auto d = input(5, "headset", "Headset", AudioTransportType::bluetooth);
    d.dataSource = AudioOutputDataSource::headphones;
    return d;
}
// The transport is optional so that a case can pass none for a failed read. The identity follows
// from the number: 1 gives "t1".
FakeAudioDevice typed(platform::AudioDeviceNumber n, std::optional<AudioTransportType> t) {
    return {n, std::vector<std::uint32_t>{1}, "t" + std::to_string(n), "T", t, {}};
}

// The microphone "spk" translates to device 3, which has no input channels, so that route falls
// back to the default 1; "gone" translates to nothing and falls back the same way. The headset
// case uses number 5 on both sides and gives sameDevice=yes, whereas two zeros give no, since
// there is no device to share. A default of 4 that is not in the table keeps its number but has no
// readable transport, hence "unknown" rather than "none". The single-device cases go through the
// transport names one by one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioDevicesRoute,
    testing::Values(RouteCase{"built-in mic and speakers",
                              {{mic, speakers}, 1, 3},
                              std::nullopt,
                              "input=builtin;output=builtin;headphones=no;sameDevice=no",
                              1},
                    RouteCase{"headphones in the jack",
                              {{mic, jack}, 1, 3},
                              std::nullopt,
                              "input=builtin;output=builtin;headphones=yes;sameDevice=no",
                              1},
                    RouteCase{"unreadable data source",
                              {{mic, output(3, "s", "S")}, 1, 3},
                              std::nullopt,
                              "input=builtin;output=builtin;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"no default output",
                              {{mic, speakers}, 1, std::nullopt},
                              std::nullopt,
                              "input=builtin;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"nothing at all",
                              {},
                              std::nullopt,
                              "input=none;output=none;headphones=unknown;sameDevice=no",
                              0},
                    RouteCase{"both numbers 0",
                              {{}, 0, 0},
                              std::nullopt,
                              "input=none;output=none;headphones=unknown;sameDevice=no",
                              0},
                    RouteCase{"headset is both",
                              {{mic, headset()}, 5, 5},
                              std::nullopt,
                              "input=bluetooth;output=bluetooth;headphones=unknown;sameDevice=yes",
                              5},
                    RouteCase{"chosen microphone wins",
                              {{mic, usbMic, speakers}, 1, 3},
                              "usb-mic",
                              "input=usb;output=builtin;headphones=no;sameDevice=no",
                              2},
                    RouteCase{"unknown microphone falls back",
                              {{mic, usbMic, speakers}, 1, 3},
                              "gone",
                              "input=builtin;output=builtin;headphones=no;sameDevice=no",
                              1},
                    RouteCase{"microphone without input falls back",
                              {{mic, speakers}, 1, 3},
                              "spk",
                              "input=builtin;output=builtin;headphones=no;sameDevice=no",
                              1},
                    RouteCase{"usb output",
                              {{mic, output(7, "u", "U", AudioTransportType::usb,
                                            AudioOutputDataSource::headphones)},
                               1,
                               7},
                              std::nullopt,
                              "input=builtin;output=usb;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"bluetooth le",
                              {{typed(1, AudioTransportType::bluetoothLowEnergy)}, 1, 1},
                              std::nullopt,
                              "input=bluetooth;output=bluetooth;headphones=unknown;sameDevice=yes",
                              1},
                    RouteCase{"airplay",
                              {{typed(1, AudioTransportType::airPlay)}, 1, 0},
                              std::nullopt,
                              "input=airplay;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"hdmi",
                              {{typed(1, AudioTransportType::hdmi)}, 1, 0},
                              std::nullopt,
                              "input=hdmi;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"displayport",
                              {{typed(1, AudioTransportType::displayPort)}, 1, 0},
                              std::nullopt,
                              "input=displayport;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"aggregate",
                              {{typed(1, AudioTransportType::aggregate)}, 1, 0},
                              std::nullopt,
                              "input=aggregate;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"automatic aggregate",
                              {{typed(1, AudioTransportType::automaticAggregate)}, 1, 0},
                              std::nullopt,
                              "input=aggregate;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"virtual",
                              {{typed(1, AudioTransportType::virtualDevice)}, 1, 0},
                              std::nullopt,
                              "input=virtual;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"type 0",
                              {{typed(1, AudioTransportType::unknown)}, 1, 0},
                              std::nullopt,
                              "input=unknown;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"unlisted type",
                              {{typed(1, AudioTransportType::other)}, 1, 0},
                              std::nullopt,
                              "input=other;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"failed transport read",
                              {{typed(1, std::nullopt)}, 1, 0},
                              std::nullopt,
                              "input=unknown;output=none;headphones=unknown;sameDevice=no",
                              1},
                    RouteCase{"default names a missing device",
                              {{}, 4, 4},
                              std::nullopt,
                              "input=unknown;output=unknown;headphones=unknown;sameDevice=yes",
                              4}),
    [](const testing::TestParamInfo<RouteCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so the rest is
        // dropped: "built-in mic and speakers" becomes "builtinmicandspeakers". Two cases that end
        // up with the same name would be refused.
        std::string name;
        // The cast below is needed because isalnum is undefined for negative values, which a plain
        // char can hold.
        for (char c : std::string(info.param.what))
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name;
    });

} // namespace
} // namespace korvu::audio
