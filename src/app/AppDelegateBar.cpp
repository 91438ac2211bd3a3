// The companion bar in the shell: its launch step and hooks, its visibility, the preview looks
// and the bar's self-test.
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/CompanionCaptureBar.h"
#include "app/L.h"
#include "audio/AudioSink.h"
#include "bar/BarTexts.h"
#include "bar/CompanionBar.h"
#include "bar/StandInDesktop.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/ui/ViewRenderer.h"
#include "screen/ScreenContext.h"
#include "service/SessionController.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace korvu {

using bar::CompanionBar;
using bar::CompanionState;

void AppDelegate::installBarTexts() {
    bar::BarTexts texts;
    texts.text = [](std::string_view key) { return L::t(key); };
    texts.format = [](std::string_view key, std::string_view argument) {
        return L::t(key, argument);
    };
    texts.language = [] { return L::language(); };
    texts.setLanguage = [](std::string language) { L::setLanguage(std::move(language)); };
    texts.dictateTooltip = [] { return L::dictateTooltip(); };
    texts.dictateHint = [] { return L::dictateHint(); };
    texts.slides = [](std::int64_t n) { return L::slides(n); };
    texts.about = [](double seconds) { return L::about(seconds); };
    texts.startsIn = [](std::int64_t n) { return L::startsIn(n); };
    texts.startedAgo = [](std::int64_t n) { return L::startedAgo(n); };
    bar::setBarTexts(std::move(texts));
}

int AppDelegate::runBarSelfTest() {
    installBarTexts();
    CompanionBar::checkInteractions();
    screen::ScreenContext::checkSelection();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void AppDelegate::launchBar() {
    installBarTexts();
    Weak weak = weak_from_this();
    // A look needs a screen to stand on; a machine without one gets a stand-in.
    if (barPreview && platform::desktop().screens().empty())
        platform::setDesktop(std::make_shared<bar::StandInDesktop>(bar::reduceMotionWanted()));
    bar = CompanionBar::make();
    captureBar = std::make_shared<CompanionCaptureBar>(bar);
    // onScreen is hooked by the screen context's launch (AppDelegateScreen.cpp).
    bar->onDismissSuggestion = [weak] {
        if (auto self = weak.lock())
            self->clearCalendarNudge();
    };
    bar->onLastTime = [weak] {
        if (auto self = weak.lock())
            self->openLastTime();
    };
    bar->onDictate = [weak] {
        if (auto self = weak.lock())
            spawn(self->executor(), self->dictation->toggle());
    };
    bar->onRecord = [weak] {
        if (auto self = weak.lock())
            self->toggleCapture();
    };
    bar->onOpen = [weak] {
        if (auto self = weak.lock())
            self->bringWindowToFront();
    };
    bar->onAccept = [weak] {
        auto self = weak.lock();
        if (self && self->stream)
            self->toggleCapture();
        else if (self)
            spawn(self->executor(), self->dictation->end());
    };
    bar->onDiscard = [weak] {
        auto self = weak.lock();
        if (self && self->stream && !self->busy)
            self->discardCapture();
        else if (self && !self->stream)
            spawn(self->executor(), self->dictation->cancel());
    };
    bar->onEdgeChanged = [weak](bar::CompanionEdge edge) {
        if (auto self = weak.lock())
            self->barEdgeChanged(std::string(bar::rawValue(edge)));
    };
    bar->levelProvider = [weak]() -> float {
        auto self = weak.lock();
        if (!self)
            return 0;
        if (!self->stream)
            return self->dictation->meter().level();
        return self->sink ? self->sink->meter()->level() : 0.0f;
    };
    bar->openLink = [weak](const std::string& url) {
        auto self = weak.lock();
        if (!self)
            return;
        if (std::shared_ptr<platform::BrowserOpener> opener = self->bridge().opener)
            opener->open(url, [](bool) {});
    };
}

void AppDelegate::showBarPreview(const std::string& look) {
    if (!bar)
        return;
    if (look == "attention") {
        bar->preview(CompanionState::attention(L::t("capture.interrupted")));
    } else if (look == "held") {
        bar->preview(CompanionState::attention(
            L::t("dictation.ready", L::wordCount(3), L::pasteKeys().value_or(""))));
    } else if (look == "retry") {
        bar->preview(CompanionState::attention(L::t("dictation.retrying", L::about(30))),
                     CompanionBar::Action{L::t("dictation.retry"), false, [] {}});
    } else {
        bar->showPreview(look);
    }
    // A picture of the look for a person to review, once the waveforms run again.
    const char* path = std::getenv("KORVU_BAR_PREVIEW_PNG");
    if (!path || !*path)
        return;
    executor().postAfter(std::chrono::milliseconds(600), [weak = weak_from_this(),
                                                          file = std::string(path)] {
        auto self = weak.lock();
        if (!self || !self->bar)
            return;
        try {
            const double scale = platform::desktop().mainScreen()
                                     ? platform::desktop().mainScreen()->backingScale
                                     : 2;
            platform::viewRenderer().render(*self->bar->panel->contentView(), scale).writePng(file);
            if (self->bar->dropZones->panel->isVisible()) {
                const std::string overlay =
                    file.substr(0, file.size() >= 4 && file.ends_with(".png") ? file.size() - 4
                                                                              : file.size()) +
                    "-dropzones.png";
                platform::viewRenderer()
                    .render(*self->bar->dropZones->panel->contentView(), 1)
                    .writePng(overlay);
            }
            self->captureLog.notice("bar preview written to " + file);
        } catch (const std::exception& error) {
            self->captureLog.error(std::string("the bar preview was not written: ") + error.what());
        }
    });
}

void AppDelegate::syncBarVisibility() {
    if (!bar || !session || barPreview)
        return;
    const bool signedIn = session->restored() && session->signedIn();
    bar->setHidden(!signedIn && !stream);
}

void AppDelegate::notice(const std::string& text) {
    if (!bar || stream)
        return;
    if (dictation->phase() != dictation::DictationController::Phase::idle)
        return;
    const CompanionState& s = bar->state();
    if (s.is<CompanionState::Suggested>() || s.is<CompanionState::Attention>() ||
        s.is<CompanionState::Idle>())
        bar->apply(CompanionState::attention(text));
}

} // namespace korvu
