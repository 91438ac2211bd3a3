#pragma once

#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "dictation/DictationController.h"
#include "dictation/testing/ScriptedService.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/app/FrontmostApplication.h"
#include "platform/audio/FakeAudioInput.h"
#include "platform/keys/KeySynthesizer.h"
#include "platform/pasteboard/InMemoryPasteboard.h"

#include <gtest/gtest.h>

namespace korvu::dictation::testing {

// The English texts the tests expect, as the user reads them.
namespace english {
inline const std::string silent = "Nothing was heard, so nothing was typed.";
inline const std::string failed =
    "Your speech could not be turned into text, so nothing was typed. Try again in a moment.";
inline const std::string offline = "Korvu lost its connection, so nothing was typed. Check your "
                                   "internet connection and try again.";
inline const std::string cutShort = "Dictation was cut short, so only the first part of what you "
                                    "said was typed. Dictate the rest again.";
inline const std::string limitReached = "Dictation reached 20 minutes, so it ended.";
inline const std::string oneMinuteLeft = "One minute left. Dictation ends at 20 minutes.";
inline const std::string microphone =
    "Microphone access is needed for dictation. Check that the sound server (PipeWire or "
    "PulseAudio) is running and that a microphone is connected and not muted.";
inline const std::string microphoneFailed =
    "Dictation could not start because the microphone did not respond. Choose another microphone "
    "in Settings and try again.";
inline const std::string savedOffline =
    "Can't reach Korvu. Keep talking, your words are saved on this computer.";
inline const std::string startFailed = "Dictation could not start. Try again in a moment.";
inline const std::string startOffline = "Dictation could not start because Korvu cannot connect. "
                                        "Check your internet connection and try again.";
inline const std::string discarded = "Dictation discarded.";
inline const std::string nothingToPaste = "Nothing to paste yet. Dictate something first.";
inline const std::string recovered = "Got it.";
inline const std::string savedThree = "Saved 3 words. The text is on your clipboard.";
inline const std::string typedThree = "Typed 3 words.";
inline const std::string copiedThree =
    "Copied 3 words. Press Ctrl + V to paste, or turn on accessibility in your desktop's settings "
    "to let Korvu paste automatically.";
inline const std::string copiedForPaste =
    "Copied. Press Ctrl + V to paste, or turn on accessibility in your desktop's settings to let "
    "Korvu paste automatically.";
} // namespace english

// Every port of a dictation on fakes: a microphone that plays generated buffers, an in-memory
// clipboard, key events, focus attributes (another application, pid 77, is frontmost), a
// frontmost application and accessibility trust (granted).
struct FakeDictationPorts {
    std::shared_ptr<platform::FakeAudioInput> microphone =
        std::make_shared<platform::FakeAudioInput>();
    std::shared_ptr<platform::InMemoryPasteboards> pasteboards =
        std::make_shared<platform::InMemoryPasteboards>();
    std::shared_ptr<platform::FakeKeySynthesizer> keys =
        std::make_shared<platform::FakeKeySynthesizer>();
    std::shared_ptr<platform::FakeFocusedElement> focus =
        std::make_shared<platform::FakeFocusedElement>();
    std::shared_ptr<platform::FakeFrontmostApplication> frontmost =
        std::make_shared<platform::FakeFrontmostApplication>();
    std::shared_ptr<platform::FakeAccessibility> accessibility =
        std::make_shared<platform::FakeAccessibility>();
    // When set, the dictation's microphone instead of the fake one.
    std::shared_ptr<platform::AudioInput> audioInput;

    FakeDictationPorts();
    // These ports; the service is the caller's.
    DictationPorts dictationPorts() const;
};

// A controller on fake ports and virtual time, with the English texts and the paste key
// "Ctrl + Alt + V" (both put back after each test): a microphone that plays generated buffers, an
// in-memory clipboard, a key synthesizer, focus attributes, and the service answered by
// `service` (requests and audio chunks alike), with every callback recorded.
class ControllerFixture : public ::testing::Test, public FakeDictationPorts {
public:
    using Phase = DictationController::Phase;
    using A = Script::Answer;

    mutable ManualLoop loop;
    ScopedMainExecutor main{loop};
    TemporaryFolder folder{"korvu-dictation-"};
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<DictationStore> store;
    std::shared_ptr<DictationController> controller;

    // The service: POST "/dictations" gives "srv-1", audio is taken, the stop gives three
    // words, DELETE and GET "/dictations" answer as an empty service would.
    std::function<A(const Script::Sent&)> service;
    // Replaces fakes with other ports (a real display's) before the controller is made.
    std::function<void(DictationPorts&)> adjustPorts;

    std::vector<Phase> phases;
    std::vector<std::string> messages;
    std::vector<std::string> notices;
    std::vector<std::string> handedOver;

    static constexpr int ownPid = 4242;

    void SetUp() override;
    void TearDown() override;
    DictationPorts ports();
    // Makes the controller, with a store unless `withStore` is false.
    void make(bool withStore = true);

    // Begins (pastes as given) and plays `buffers` loud buffers once the start has ended.
    void listen(int buffers = 4, bool pastes = true);
    // Plays buffers and lets their audio reach the controller.
    void play(int buffers, float amplitude = 0.5f);
    // Runs end() to its end.
    void finish();
    // Runs a task to its end, pumping the loop (the audio file works on its own thread) and
    // moving virtual time on in steps of 100 ms while it waits.
    void run(Task<void> task);
    // Pumps and moves virtual time on until `done` holds, for at most `most` of virtual time.
    bool drive(const std::function<bool()>& done,
               std::chrono::milliseconds most = std::chrono::seconds(30));

    // Requests other than the audio chunks, as "METHOD /path".
    std::vector<std::string> requests() const;
    std::int64_t uploadedBytes() const;
    std::optional<std::string> clipboardText() const;
};

} // namespace korvu::dictation::testing
