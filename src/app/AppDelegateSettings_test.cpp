/*
 * Launches a delegate against a fake settings service and checks what each settings document does
 * to the texts, hot keys, microphone, bar edge, screen context and page. A test hands a body to
 * the fixture's refresh, which makes the service serve it, runs the delegate's fetch to its end
 * and leaves the results in the fakes to be read. The fakes keep their records across refreshes,
 * so tests clear them or take a count beforehand. The texts are process-wide, so the fixture
 * resets them around each test. The last test goes the other way and follows an edge change from
 * the bar to the service and then to the page.
 */
#include "app/AppDelegate.h"
#include "app/HousekeepingPorts.h"
#include "app/testing/CaptureHarness.h"
#include "app/testing/LaunchFixture.h"
#include "bar/CompanionBar.h"
#include "core/async/TaskHandle.h"
#include "core/text/L.h"
#include "core/uuid/Uuid.h"
#include "platform/screenpicker/FakeContentPicker.h"
#include "screen/ScreenContext.h"
#include "screen/ScreenPickerBridge.h"
#include "service/FakeApiTransport.h"

#include <gtest/gtest.h>

namespace korvu {
namespace {

using namespace std::chrono_literals;
using Action = HotKeys::Action;

// A launched delegate whose settings requests go to `service`, which answers GET "/settings"
// with `document`. The texts' process-wide settings are put back after each test.
class Settings : public testing::LaunchFixture {
protected:
    service::FakeApiTransport service;
    // Kept apart from `service` so that housekeeping requests never enter the counts of settings
    // requests that the tests compare.
    service::FakeApiTransport housekeepingService;
    // The handler reads this and `status` at each request, so changing them affects the next fetch
    // without a new handler.
    std::string document = R"({"barEdge":"right"})";
    int status = 200;
    std::size_t sentAtLaunch = 0; // the launch's own fetch
    // The screen context the delegate is made with, whose settings each refresh replaces.
    std::shared_ptr<screen::ScreenContext> screenContext;

    // The handler must be in place before the application runs, because launching already fetches
    // the settings. The texts are reset first so that the launch does not start from another
    // test's values.
    void SetUp() override {
        LaunchFixture::SetUp();
        resetTexts();
        service.setHandler([this](const http::Request& request) -> http::Outcome {
            if (request.method == "GET")
                return service::FakeApiTransport::reply(status, document);
            // Anything but a GET, such as the PATCH of a new edge, gets an empty object and does
            // not touch `document`.
            return service::FakeApiTransport::reply(200, "{}");
        });
        withSession = false;
        driveCapture();
        AppDelegate::Ports p = ports();
        p.bridge.api = &service;
        screen::ScreenContext::Ports screenPorts;
        screenPorts.executor = &loop;
        screenPorts.api = &service;
        // The test keeps its own pointer to the context it hands to the delegate, so it can plant
        // settings and read them back directly.
        screenContext = screen::ScreenContext::make(
            nullptr,
            std::make_shared<screen::ScreenPickerBridge>(
                std::make_shared<platform::FakeContentPicker>(), loop),
            [](std::string) {}, screenPorts);
        p.screenContext = screenContext;
        // Housekeeping's passes stay off the network.
        p.housekeeping = std::make_shared<AppDelegate::HousekeepingPorts>();
        p.housekeeping->transport = &housekeepingService;
        delegate = AppDelegate::create(std::move(p));
        application->setDelegate(delegate);
        application->run();
        // The launch's fetch has to end here. Otherwise its reply could land during a test and be
        // taken for the effect of that test's own refresh.
        loop.runUntilIdle();
        sentAtLaunch = service.sentCount();
        // Tests count scripts from zero, so whatever the launch sent to the page is dropped.
        web->scripts.clear();
    }

    void TearDown() override {
        LaunchFixture::TearDown();
        resetTexts();
    }

    // These are the same values that a document with nothing but an edge produces, as the first
    // test checks.
    static void resetTexts() {
        L::setLanguage("en");
        L::setDictationKeys("Alt + Space");
        L::setDictationToggles(false);
        L::setPasteKeys("Ctrl + Alt + V");
    }

    // Returns only when the loop has nothing left to run, so callers can check the effects
    // straight away. The body stays in `document` and is served again to any later GET.
    void refresh(std::string body) {
        document = std::move(body);
        spawn(loop, delegate->refreshSettings());
        loop.runUntilIdle();
    }

    // The live registration of an action: its key code and modifiers.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> registered(Action action) const {
        // Hot keys are registered under the action's numeric value, so that value is the id to
        // look up. An empty result means the key is off or was refused.
        auto r = registrar->registrationFor(static_cast<std::uint32_t>(action));
        if (!r)
            return std::nullopt;
        return std::make_pair(r->keyCode, r->modifiers);
    }

    // Counts scripts, not occurrences: a script that holds the text twice still counts once. Only
    // scripts recorded since the last clear are seen.
    std::size_t scriptsContaining(std::string_view text) const {
        return std::count_if(web->scripts.begin(), web->scripts.end(), [&](const std::string& s) {
            return s.find(text) != std::string::npos;
        });
    }
};

using Keys = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
// Each pair is key code, then modifier bits. 0x800 is Alt and 0x1800 adds Ctrl as 0x1000, so 49
// with 0x800 is "Alt + Space" and 9 with 0x1800 is "Ctrl + Alt + V".
const Keys dictationDefault = std::make_pair(49u, 0x800u);
const Keys recordDefault = std::make_pair(15u, 0x1800u);
const Keys openDefault = std::make_pair(1u, 0x1800u);
const Keys pasteDefault = std::make_pair(9u, 0x1800u);

// Every value is first moved away from its default, because a refresh that did nothing would
// otherwise pass.
TEST_F(Settings, TheEdgeAloneGivesEveryDefault) {
    refresh(R"({"barEdge":"left","recordShortcut":null})"); // the record key off
    ASSERT_EQ(registered(Action::record), std::nullopt);
    // Taken after the first refresh, so the difference below covers the second one alone.
    const std::size_t sentBefore = service.sentCount();
    L::setLanguage("ar");
    L::setDictationKeys("Super + D");
    L::setDictationToggles(true);
    L::setPasteKeys(std::nullopt);
    // The document names no microphone, which must clear an earlier choice and not keep it.
    delegate->useMicrophone("old-mic");

    refresh(R"({"barEdge":"left"})");

    // Exactly one request went out, which makes the last one sent the refresh's own.
    ASSERT_EQ(service.sentCount(), sentBefore + 1);
    EXPECT_EQ(service.sent().back().request.method, "GET");
    EXPECT_TRUE(service.sent().back().request.url.ends_with("/settings"));
    EXPECT_EQ(L::language(), "en");
    EXPECT_EQ(L::dictationKeys(), "Alt + Space");
    EXPECT_FALSE(L::dictationToggles());
    EXPECT_EQ(L::pasteKeys(), "Ctrl + Alt + V");
    EXPECT_EQ(delegate->chosenMicrophone(), std::nullopt);
    EXPECT_EQ(registered(Action::dictation), dictationDefault);
    EXPECT_EQ(registered(Action::record), recordDefault);
    EXPECT_EQ(registered(Action::open), openDefault);
    EXPECT_EQ(registered(Action::paste), pasteDefault);
}

// An unknown edge name is still an accepted document, unlike a missing edge, which refuses the
// whole document. The right edge comes last, after "top", so reaching it takes a real change.
TEST_F(Settings, TheDocumentsEdgeDocksTheBarAndAnUnknownOneIsRight) {
    ASSERT_TRUE(bar);
    const std::pair<std::string, bar::CompanionEdge> rows[] = {
        {R"({"barEdge":"left"})", bar::CompanionEdge::left},
        {R"({"barEdge":"top"})", bar::CompanionEdge::top},
        {R"({"barEdge":"diagonal"})", bar::CompanionEdge::right},
    };
    for (const auto& [body, edge] : rows) {
        SCOPED_TRACE(body);
        refresh(body);
        EXPECT_EQ(bar->edge, edge);
        // The edge must also be remembered in the store, not just shown on the live bar.
        EXPECT_EQ(bar::EdgeStore::rememberedEdge(), edge);
    }
}

TEST_F(Settings, TheScreenSettingsAreReplacedWholeOnEveryRefresh) {
    using S = screen::ScreenContext::Settings;
    // A field left out of the object falls back to its empty value: the second row gives only the
    // date, so describeDiagrams is false. A null object and an absent one both give a default
    // Settings.
    const std::pair<std::string, S> rows[] = {
        {R"({"barEdge":"left","screenContext":{"describeDiagrams":true,"consentShownAt":"2026-09-20T00:00:00Z"}})",
         S{true, "2026-09-20T00:00:00Z"}},
        {R"({"barEdge":"left","screenContext":{"consentShownAt":"2026-09-21T08:00:00Z"}})",
         S{false, "2026-09-21T08:00:00Z"}},
        {R"({"barEdge":"left","screenContext":{"describeDiagrams":true}})", S{true, std::nullopt}},
        {R"({"barEdge":"left","screenContext":null})", S{}},
        {R"({"barEdge":"left"})", S{}},
    };
    for (const auto& [body, expected] : rows) {
        SCOPED_TRACE(body);
        // Both fields are filled before each row, so a refresh that merged would leave "stale" or
        // true behind in the rows that omit them.
        screenContext->settings = S{true, "stale"};
        refresh(body);
        EXPECT_EQ(screenContext->settings, expected);
    }
}

// The rows run one after another on the same delegate, so each also checks that the row before
// leaves nothing behind. The fourth row turns the record and open keys off, for example, and the
// fifth expects both back.
TEST_F(Settings, EachDocumentSetsTheTextsTheKeysAndTheMicrophone) {
    // An empty Keys means that the action has no registration. An empty pasteWords means that the
    // texts have no paste key to name.
    struct Case {
        const char* document;
        bool toggles;
        std::string dictationWords;
        std::optional<std::string> pasteWords;
        Keys dictation, record, open, paste;
        std::optional<std::string> microphone;
    };
    const std::string paste = "Ctrl + Alt + V";
    // The last row shows how modifiers are translated: command with shift gives 0x300, option
    // alone 0x800 and an empty list 0. The words do not follow the order of the list, since
    // command before shift reads "Shift + Super + D". The open key is not mentioned there and so
    // keeps its default.
    const Case cases[] = {
        {R"({"barEdge":"top","dictationTrigger":"toggle"})", true, "Alt + Space", paste,
         dictationDefault, recordDefault, openDefault, pasteDefault, std::nullopt},
        // Another case of the word is hold to talk.
        {R"({"barEdge":"top","dictationTrigger":"Toggle"})", false, "Alt + Space", paste,
         dictationDefault, recordDefault, openDefault, pasteDefault, std::nullopt},
        // The dictation key cannot be turned off.
        {R"({"barEdge":"top","dictationShortcut":null})", false, "Alt + Space", paste,
         dictationDefault, recordDefault, openDefault, pasteDefault, std::nullopt},
        {R"({"barEdge":"top","recordShortcut":null,"openShortcut":null})", false, "Alt + Space",
         paste, dictationDefault, std::nullopt, std::nullopt, pasteDefault, std::nullopt},
        {R"({"barEdge":"top","pasteShortcut":null})", false, "Alt + Space", std::nullopt,
         dictationDefault, recordDefault, openDefault, std::nullopt, std::nullopt},
        {R"({"barEdge":"top",
             "dictationShortcut":{"code":"KeyD","keyCode":2,"modifiers":["command","shift"]},
             "recordShortcut":{"code":"F5","keyCode":96,"modifiers":[]},
             "pasteShortcut":{"code":"Digit7","keyCode":26,"modifiers":["option"]},
             "microphone":{"id":"usb-mic"}})",
         false, "Shift + Super + D", "Alt + 7", std::make_pair(2u, 0x300u), std::make_pair(96u, 0u),
         openDefault, std::make_pair(26u, 0x800u), "usb-mic"},
    };
    for (const Case& c : cases) {
        refresh(c.document);
        SCOPED_TRACE(c.document);
        EXPECT_EQ(L::dictationToggles(), c.toggles);
        EXPECT_EQ(L::dictationKeys(), c.dictationWords);
        EXPECT_EQ(L::pasteKeys(), c.pasteWords);
        EXPECT_EQ(registered(Action::dictation), c.dictation);
        EXPECT_EQ(registered(Action::record), c.record);
        EXPECT_EQ(registered(Action::open), c.open);
        EXPECT_EQ(registered(Action::paste), c.paste);
        EXPECT_EQ(delegate->chosenMicrophone(), c.microphone);
        EXPECT_EQ(L::language(), "en");
    }
    // After a null, the key absent again restores the default.
    refresh(R"({"barEdge":"top","recordShortcut":null})");
    EXPECT_EQ(registered(Action::record), std::nullopt);
    refresh(R"({"barEdge":"top"})");
    EXPECT_EQ(registered(Action::record), recordDefault);
}

// A document is applied whole or not at all. The starting state differs from the defaults in
// language, record key and microphone, so a partly applied document would show in one of them.
TEST_F(Settings, ARefusedOrFailedDocumentChangesNothing) {
    refresh(R"({"barEdge":"top","interfaceLanguage":"ar","recordShortcut":null,
                "microphone":{"id":"usb-mic"}})");
    ASSERT_EQ(L::language(), "ar");
    web->scripts.clear();
    // Registering the same keys again would look the same through registered(), so the calls
    // themselves are counted too.
    const int registerCalls = registrar->registerCalls;
    const int unregisterCalls = registrar->unregisterCalls;

    struct Case {
        int status;
        const char* document;
    };
    // The second and third rows are valid JSON with a good edge but one bad field: a number as the
    // trigger, and a microphone without an id. The last two carry a document that would apply with
    // status 200.
    const Case cases[] = {
        {200, R"({"interfaceLanguage":"en"})"}, // no edge: not even the language applies
        {200, R"({"barEdge":"top","interfaceLanguage":"en","dictationTrigger":1})"},
        {200, R"({"barEdge":"top","interfaceLanguage":"en","microphone":{}})"},
        {200, "<html>"},
        {500, R"({"barEdge":"top"})"},
        {401, R"({"barEdge":"top"})"},
    };
    for (const Case& c : cases) {
        status = c.status;
        refresh(c.document);
        SCOPED_TRACE(c.document);
        EXPECT_EQ(L::language(), "ar");
        EXPECT_EQ(delegate->chosenMicrophone(), "usb-mic");
        EXPECT_EQ(registered(Action::record), std::nullopt);
    }
    // A transport error in place of a reply: there is neither a status nor a body to read.
    service.answer(http::Outcome(Error("NSURLErrorDomain", -1004, "cannot connect")));
    refresh(R"({"barEdge":"top"})");
    EXPECT_EQ(L::language(), "ar");
    EXPECT_EQ(registrar->registerCalls, registerCalls);
    EXPECT_EQ(registrar->unregisterCalls, unregisterCalls);
    // The page was told nothing either, neither a renewed message nor a refused key.
    EXPECT_EQ(scriptsContaining("korvu:"), 0u);
}

// Settings replies without bounds are refused before anything is built: quickly, with an error
// line that does not quote the document, and nothing changes.
TEST_F(Settings, AnOversizeOrDeepDocumentIsRefusedQuicklyAndNotQuoted) {
    struct Case {
        const char* name;
        std::string document;
        const char* refusal;
    };
    // 10u << 20 is 10,485,760, so the two halves make 20,971,520 bytes. That is over the size
    // limit, and the refusal names the size although the nesting is far too deep as well.
    const std::string deep = std::string(10u << 20, '[') + std::string(10u << 20, ']');
    // A flat document with a valid edge and 1,048,576 bytes of padding, so nothing but its size
    // can refuse it.
    std::string wide = R"({"barEdge":"top","padding":")";
    wide += std::string(1u << 20, 'x') + R"("})";
    // The second row is about 10,000 bytes, well below 262,144, so the depth limit is what refuses
    // it. The last row stops after a comma, which makes it a syntax error behind text that must
    // not reach the log.
    const Case cases[] = {
        {"20 MB nested", deep, "longer than 262144 bytes"},
        {"nested within the size",
         R"({"barEdge":"top","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}",
         "nested deeper than 32 levels"},
        {"a megabyte of text", wide, "longer than 262144 bytes"},
        {"broken after a secret", R"({"barEdge":"top","note":"Dana's notes",)",
         "it breaks at byte"},
    };
    // Each line a few minutes after the last, so that none is folded into an earlier one.
    static std::atomic<int> lineCount{0};
    // The clock moves on two minutes each time it is read, giving 2, 4, 6 and so on. The lambda
    // captures nothing, so the count it advances is static.
    Logger::setTestClock([] {
        return std::chrono::steady_clock::time_point{} + std::chrono::minutes(2 * ++lineCount);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines of earlier rows are dropped, so the single line expected below belongs to this
        // document.
        log.clear();
        const auto started = std::chrono::steady_clock::now();
        refresh(c.document);
        const auto took = std::chrono::steady_clock::now() - started;
        // Refusing takes milliseconds; the bound leaves room for a sanitizer build on a
        // loaded machine.
        EXPECT_LT(took, 1s) << "the main loop waited on the document";
        EXPECT_EQ(L::language(), "en");
        const std::vector<std::string> lines = log.lines("capture");
        // This has to stop the test on a mismatch, since the checks below index the first line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("the settings document was refused: KorvuJSON 4: "))
            << lines[0];
        EXPECT_NE(lines[0].find(c.refusal), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("Dana"), std::string::npos) << lines[0];
        // Two opening brackets in a row would come from the nested documents, so finding them
        // would mean the input was quoted.
        EXPECT_EQ(lines[0].find("[["), std::string::npos);
        EXPECT_LT(lines[0].size(), 200u);
    }
    // The test clock is set for the whole Logger, so it is removed before other tests log.
    Logger::setTestClock(nullptr);
}

TEST_F(Settings, ANewLanguageRenewsTheIdleMessageOnceAndNotDuringACapture) {
    refresh(R"({"barEdge":"right","interfaceLanguage":"ar"})");
    EXPECT_EQ(L::language(), "ar");
    // One script in total, because the fixture cleared those of the launch.
    ASSERT_EQ(scriptsContaining("korvu:capture"), 1u);
    EXPECT_EQ(delegate->lastReportedMessage(), L::t("capture.ready"));
    // Guards against a missing translation: if the Arabic text were absent and English used
    // instead, the check above could still pass.
    EXPECT_NE(delegate->lastReportedMessage(), L::english().at("capture.ready"));
    EXPECT_EQ(delegate->lastReportedState(), AppDelegate::CaptureState::idle);

    // The same document again changes nothing, so nothing is renewed.
    refresh(R"({"barEdge":"right","interfaceLanguage":"ar"})");
    EXPECT_EQ(scriptsContaining("korvu:capture"), 1u);

    // Back to English while the capture flow is busy: the language changes, the page's
    // message stays the capture flow's.
    {
        // A start waiting for its meeting.
        driver->hold();
        driver->press(Uuid::random().lowercased());
        // The rest of the block has a meaning only while the delegate counts as busy.
        ASSERT_TRUE(delegate->captureBusy());
        // Counted after the press, so that a script caused by the press is not blamed on the
        // refresh.
        const std::size_t heard = scriptsContaining("korvu:capture");
        refresh(R"({"barEdge":"right"})");
        EXPECT_EQ(L::language(), "en");
        EXPECT_EQ(scriptsContaining("korvu:capture"), heard);
        ASSERT_TRUE(driver->release(true));
    }
    const std::size_t heard = scriptsContaining("korvu:capture"); // with the start's own

    // Any other language code than "ar" reads English texts but is still a change.
    refresh(R"({"barEdge":"right","interfaceLanguage":"fr"})");
    EXPECT_EQ(L::language(), "fr");
    // The text is English before and after, yet going from "en" to "fr" sends the message once
    // more: the code is compared, not the wording.
    EXPECT_EQ(scriptsContaining("korvu:capture"), heard + 1);
    EXPECT_EQ(delegate->lastReportedMessage(), L::english().at("capture.ready"));
}

TEST_F(Settings, ARefusedKeyTellsThePageByActionNameAndTheOthersAreStillSet) {
    // The keys off, so that the next document sets them again.
    refresh(
        R"({"barEdge":"right","recordShortcut":null,"pasteShortcut":null,"openShortcut":null})");
    // These are the default record and paste combinations. The default open key is left out, to
    // show that one refusal does not hold up the others.
    registrar->refused = {{15u, 0x1800u}, {9u, 0x1800u}};
    web->finish(web->last().id); // the page listens
    // Finishing the load replays the capture state to the page. Those scripts must go, because the
    // whole list is compared below.
    web->scripts.clear();

    refresh(R"({"barEdge":"right"})");

    // The comparison covers number and order: record is reported before paste, and nothing else is
    // sent, not even for the open key that succeeded.
    const std::vector<std::string> expected{
        "window.dispatchEvent(new CustomEvent('korvu:shortcut-refused', { detail: 'record' }))",
        "window.dispatchEvent(new CustomEvent('korvu:shortcut-refused', { detail: 'paste' }))",
    };
    EXPECT_EQ(web->scripts, expected);
    // The bar says so too, with the keys of the last refusal.
    EXPECT_EQ(bar->state(),
              bar::CompanionState::attention(L::t("shortcut.refused", "Ctrl + Alt + V")));
    EXPECT_EQ(registered(Action::record), std::nullopt);
    EXPECT_EQ(registered(Action::open), openDefault);
    EXPECT_EQ(registered(Action::paste), std::nullopt);
    // The refused combinations are kept: the next refresh tries them again.
    EXPECT_EQ(delegate->globalHotKeys()->combos().at(Action::record).words, "Ctrl + Alt + R");
    registrar->refused.clear();
    web->scripts.clear();
    refresh(R"({"barEdge":"right"})");
    // A key that registers on the second try is not announced to the page. Silence here means
    // success.
    EXPECT_TRUE(web->scripts.empty());
    EXPECT_EQ(registered(Action::record), recordDefault);
    EXPECT_EQ(registered(Action::paste), pasteDefault);
}

// The settings may arrive before the page has loaded: the refusals in effect reach it once it
// has, and again after a reload; a refused key is offered by no hint or notice until it is set
// again.
TEST_F(Settings, RefusedKeysReachAPageThatLoadsLaterAndAreOfferedNowhere) {
    const std::string refusedDictation =
        "window.dispatchEvent(new CustomEvent('korvu:shortcut-refused', { detail: 'dictation' }))";
    const std::string refusedPaste =
        "window.dispatchEvent(new CustomEvent('korvu:shortcut-refused', { detail: 'paste' }))";
    // Another dictation key and no paste key, so that the next document sets both again.
    refresh(R"({"barEdge":"right","pasteShortcut":null,
                "dictationShortcut":{"code":"KeyD","keyCode":2,"modifiers":["command","shift"]}})");
    // The default dictation and paste combinations, which are just what the documents in the loop
    // ask for.
    registrar->refused = {{49u, 0x800u}, {9u, 0x1800u}};
    // The second pass changes the language while both keys are still refused, so the hints must be
    // rebuilt in Arabic and still name no key.
    for (const char* language : {"en", "ar"}) {
        SCOPED_TRACE(language);
        web->start(web->load("http://127.0.0.1:3000/local", 60s)); // loading, not yet listening
        web->scripts.clear();
        // Joins to a full document, for example {"barEdge":"right","interfaceLanguage":"ar"}.
        refresh(std::string(R"({"barEdge":"right","interfaceLanguage":")") + language + "\"}");
        EXPECT_EQ(scriptsContaining("shortcut-refused"), 0u) << "no page listens yet";
        // The text functions and the live button are both checked, because the button holds its
        // own copy of the hint, which has to be renewed.
        for (const std::string& text :
             {L::dictateHint(), L::dictateTooltip(), bar->dictateButton->hint}) {
            EXPECT_EQ(text.find("Alt + Space"), std::string::npos) << text;
            EXPECT_EQ(text, L::t("bar.dictate.label"));
        }
        EXPECT_EQ(L::pasteKeys(), std::nullopt) << "no notice offers the paste key";
        // The first round finishes the load begun above and the second is a reload. Both must hear
        // of each refusal once, so replaying does not use the refusals up.
        for (int load = 0; load < 2; ++load) {
            if (load > 0)
                web->start(web->load("http://127.0.0.1:3000/local", 60s));
            web->scripts.clear();
            web->finish(web->last().id);
            EXPECT_EQ(scriptsContaining(refusedDictation), 1u);
            EXPECT_EQ(scriptsContaining(refusedPaste), 1u);
        }
    }
    // Set again and taken: offered again, and a page that loads hears of no refusal.
    registrar->refused.clear();
    refresh(R"({"barEdge":"right"})");
    EXPECT_EQ(L::dictateHint(), L::t("bar.dictate.hint", "Alt + Space"));
    // The button on the bar must get its key back without being built again by the test.
    EXPECT_EQ(bar->dictateButton->hint, L::dictateHint());
    EXPECT_EQ(L::pasteKeys(), "Ctrl + Alt + V");
    // A fresh load is needed here: only a finished navigation replays refusals, so an outdated one
    // would show up now.
    web->start(web->load("http://127.0.0.1:3000/local", 60s));
    web->scripts.clear();
    web->finish(web->last().id);
    EXPECT_EQ(scriptsContaining("shortcut-refused"), 0u);
}

// The three rows are a success, a server error and an unreachable service, and the page is told in
// the same way after each.
TEST_F(Settings, TheEdgeIsWrittenThenThePageToldWhateverTheOutcome) {
    const std::string changed = "window.dispatchEvent(new CustomEvent('korvu:settings-changed'))";
    struct Case {
        std::optional<int> status; // none: the service cannot be reached
    };
    for (const Case& c : {Case{200}, Case{500}, Case{std::nullopt}}) {
        // Forgets the requests of the row before, so that the first one sent is this row's PATCH.
        service.reset();
        web->scripts.clear();
        if (c.status)
            service.answer(*c.status, "{}");
        else
            service.answer(http::Outcome(Error("NSURLErrorDomain", -1004, "cannot connect")));
        // With the reply two seconds away, the loop goes idle with the request sent and
        // unanswered. That gap lets the test see that the page has not been told yet.
        service.setLatency(2s);
        delegate->barEdgeChanged("top");
        loop.runUntilIdle();
        ASSERT_EQ(service.sentCount(), 1u);
        const http::Request patch = service.sent()[0].request;
        EXPECT_EQ(patch.method, "PATCH");
        EXPECT_TRUE(patch.url.ends_with("/settings"));
        // The body carries the edge alone, so the write cannot overwrite other settings.
        EXPECT_EQ(std::string(patch.body.begin(), patch.body.end()), R"({"barEdge":"top"})");
        // The page hears of it only once the reply is in.
        EXPECT_EQ(scriptsContaining("korvu:settings-changed"), 0u);
        loop.advance(2s);
        // The first count wants the exact script and the second any script naming the event, so
        // together they rule out a variant with a detail.
        EXPECT_EQ(std::count(web->scripts.begin(), web->scripts.end(), changed), 1);
        EXPECT_EQ(scriptsContaining("korvu:settings-changed"), 1u);
    }
}

} // namespace
} // namespace korvu
