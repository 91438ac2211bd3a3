// The delegate's screen following: the screen context made at launch and hooked to the bar and
// the page, and the screen part of the settings.
#include "app/AppDelegate.h"
#include "app/AppPorts.h"
#include "app/CompanionScreenBar.h"
#include "app/ScreenPorts.h"
#include "bar/CompanionBar.h"
#include "core/text/L.h"
#include "platform/linux/screenpicker/DesktopContentPicker.h"
#include "platform/screenshot/HeadlessScreenshotter.h"
#include "screen/ScreenContext.h"
#include "screen/ScreenPickerBridge.h"

namespace korvu {

namespace {

// Handed to the picker as a function, not as finished texts, so each call looks the texts up in
// the language set at that moment.
platform::DesktopContentPicker::Texts pickerTexts() {
    platform::DesktopContentPicker::Texts texts;
    texts.title = L::t("bar.screen.selecting");
    texts.screens = L::t("picker.screens");
    texts.windows = L::t("picker.windows");
    texts.screen = L::t("picker.screen");
    texts.untitled = L::t("picker.untitled");
    texts.cancel = L::t("picker.cancel");
    return texts;
}

} // namespace

void AppDelegate::launchScreenContext() {
    ScreenPorts given = screenPorts ? *screenPorts : ScreenPorts{};
    screen::ScreenContext::Ports ports;
    // The first one set wins: the one in screenPorts, then the delegate's own in ports_, then the
    // headless one.
    ports.screenshots = given.screenshots    ? given.screenshots
                        : ports_.screenshots ? ports_.screenshots
                                             : std::make_shared<platform::HeadlessScreenshotter>();
    ports.transport = given.transport;
    ports.api = bridgePorts.api;
    ports.executor = executor_;
    ports.uploadExecutor = given.uploadExecutor;
    std::shared_ptr<platform::ContentPicker> system = given.picker;
    // The desktop picker needs both a desktop application and an X display. Lacking either, the
    // pointer stays null for the steps below.
    if (!system && onDesktop(ports_.application))
        if (auto x = machine::xDisplay())
            system = std::make_shared<platform::DesktopContentPicker>(std::move(x), pickerTexts);
    // The picker only says what was picked where the desktop tells it.
    ports.picksDescribed = system != nullptr;
    // Filled in only after picksDescribed has been read from the pointer; done earlier, the
    // headless picker would count as one that describes its picks.
    if (!system)
        system = std::make_shared<platform::HeadlessContentPicker>();
    // Both callbacks hold the delegate weakly, so neither keeps it alive and a call after its end
    // does nothing. They look up webView and screenContext when called, not now.
    Weak weak = weak_from_this();
    screenContext = screen::ScreenContext::make(
        bar ? std::make_shared<CompanionScreenBar>(bar) : nullptr,
        std::make_shared<screen::ScreenPickerBridge>(system, *executor_),
        [weak](std::string script) {
            if (auto self = weak.lock(); self && self->webView)
                self->webView->evaluateScript(std::move(script));
        },
        std::move(ports));
    if (bar)
        bar->onScreen = [weak] {
            if (auto self = weak.lock(); self && self->screenContext)
                self->screenContext->toggleFollow();
        };
}

// A document without the screen section leaves both fields at their defaults; a section that omits
// describeDiagrams turns it off.
screen::ScreenContext::Settings screenSettings(const LocalSettings& settings) {
    screen::ScreenContext::Settings out;
    if (settings.screenContext) {
        out.describeDiagrams = settings.screenContext->describeDiagrams.value_or(false);
        out.consentShownAt = settings.screenContext->consentShownAt;
    }
    return out;
}

} // namespace korvu
