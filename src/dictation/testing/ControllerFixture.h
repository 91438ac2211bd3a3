#pragma once

#include "core/async/Async.h"
#include "core/files/TemporaryFolder.h"
#include "dictation/DictationController.h"
#include "dictation/DictationTexts.h"
#include "dictation/testing/ScriptedService.h"
#include "platform/accessibility/FakeAccessibility.h"
#include "platform/accessibility/FocusedElement.h"
#include "platform/app/FrontmostApplication.h"
#include "platform/audio/FakeAudioInput.h"
#include "platform/keys/KeySynthesizer.h"
#include "platform/pasteboard/InMemoryPasteboard.h"

#include <gtest/gtest.h>

namespace korvu::dictation::testing {

// Texts that show which key and which arguments made them.
DictationTexts taggedTexts();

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

// A controller on fake ports and virtual time: a microphone that plays generated buffers, an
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
    std::optional<std::string> pasteKeys = std::string("Ctrl + Alt + V");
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
