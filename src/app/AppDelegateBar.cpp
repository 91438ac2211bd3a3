// The companion bar in the shell: its launch step and hooks, its visibility, the preview looks
// and the bar's self-test.
#include "app/AppDelegate.h"
#include "app/CommandLine.h"
#include "app/CompanionCaptureBar.h"
#include "app/Recording.h"
#include "app/ScreenSelectionCheck.h"
#include "audio/AudioSink.h"
#include "bar/CompanionBar.h"
#include "bar/HintBubble.h"
#include "bar/ScreenConsentBubble.h"
#include "bar/StandInDesktop.h"
#include "core/text/L.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/ui/ViewRenderer.h"
#include "screen/ScreenContext.h"
#include "service/SessionController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvu {

using bar::CompanionBar;
using bar::CompanionState;

// The status comes from the flush alone: 0 when the buffered output reached stdout, 1 when it did
// not. Neither check hands a result back to this method.
int AppDelegate::runBarSelfTest() {
    CompanionBar::checkInteractions();
    checkScreenSelection();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void AppDelegate::launchBar() {
    // The delegate holds the bar and the bar holds these hooks, so a strong capture would keep
    // both alive for good. Each hook locks the weak pointer when it is called and does nothing
    // once the delegate is gone.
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
    // Accepting ends whatever is running. A recording is tested first, so while one is being made
    // the dictation is left alone.
    bar->onAccept = [weak] {
        auto self = weak.lock();
        if (self && self->isRecording())
            self->toggleCapture();
        else if (self)
            spawn(self->executor(), self->dictation->end());
    };
    // While a recording is busy, neither branch runs. The second test repeats that nothing is
    // being recorded, because a plain else would cancel the dictation whenever a discard came
    // during that busy time.
    bar->onDiscard = [weak] {
        auto self = weak.lock();
        if (self && self->isRecording() && !self->captureBusy())
            self->discardCapture();
        else if (self && !self->isRecording())
            spawn(self->executor(), self->dictation->cancel());
    };
    bar->onEdgeChanged = [weak](bar::CompanionEdge edge) {
        if (auto self = weak.lock())
            self->barEdgeChanged(std::string(bar::rawValue(edge)));
    };
    // The level follows whichever is listening: the dictation's meter without a recording, the
    // recording's sink with one. A missing delegate or a missing sink reads as 0.
    bar->levelProvider = [weak]() -> float {
        auto self = weak.lock();
        if (!self)
            return 0;
        if (!self->isRecording())
            return self->dictation->meter().level();
        const audio::AudioSink* sink = self->recording()->sink();
        return sink ? sink->meter()->level() : 0.0f;
    };
    bar->openLink = [weak](const std::string& url) {
        auto self = weak.lock();
        if (!self)
            return;
        // Going through bridge() means the opener is created here if nothing has asked for it yet.
        // The outcome of opening is ignored.
        if (std::shared_ptr<platform::BrowserOpener> opener = self->bridge().opener)
            opener->open(url, [](bool) {});
    };
}

namespace {

// Every panel of the bar on screen (the card, then its bubbles above it), each drawn where it
// stands relative to the others, over a transparent ground.
platform::Bitmap barPicture(const CompanionBar& bar, double scale) {
    // List order is drawing order, so later panels cover earlier ones. The card comes first
    // because the bounds below start from it.
    std::vector<const platform::Panel*> panels{bar.panel.get(), bar.sideLabel->panel.get(),
                                               bar.hintBubble->panel.get()};
    if (bar.screenConsent)
        panels.push_back(bar.screenConsent->panel.get());
    // The card stays even when it is hidden, which keeps the list from being empty and front()
    // valid. Bubbles that are hidden or fully transparent go, so that they do not enlarge the
    // picture.
    std::erase_if(panels, [&](const platform::Panel* p) {
        return p != bar.panel.get() && (!p->isVisible() || p->alpha() <= 0);
    });
    double minX = panels.front()->frame().minX(), minY = panels.front()->frame().minY();
    double maxX = panels.front()->frame().maxX(), maxY = panels.front()->frame().maxY();
    for (const platform::Panel* p : panels) {
        const platform::Rect f = p->frame();
        minX = std::min(minX, f.minX()), minY = std::min(minY, f.minY());
        maxX = std::max(maxX, f.maxX()), maxY = std::max(maxY, f.maxY());
    }
    // The size is the union of the frames in points times the scale: 300 by 100 points at scale 2
    // makes 600 by 200 pixels.
    platform::Bitmap out(static_cast<int>(std::lround((maxX - minX) * scale)),
                         static_cast<int>(std::lround((maxY - minY) * scale)), scale);
    for (const platform::Panel* p : panels) {
        const platform::Bitmap picture = platform::viewRenderer().render(*p->contentView(), scale);
        // Screen points grow upwards; the picture's rows go down from its top.
        const int left = static_cast<int>(std::lround((p->frame().minX() - minX) * scale));
        // With the union's top edge at 500 and a panel's at 460, scale 2 puts the panel's first
        // row at 80. The panel that reaches highest starts at row 0.
        const int top = static_cast<int>(std::lround((maxY - p->frame().maxY()) * scale));
        const double alpha = std::clamp(p->alpha(), 0.0, 1.0);
        for (int y = 0; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x) {
                const int ox = left + x, oy = top + y;
                // Offsets and sizes are rounded separately, so a panel can stick out by a pixel.
                // Skipping those pixels keeps the write inside the output buffer.
                if (ox < 0 || oy < 0 || ox >= out.width || oy >= out.height)
                    continue;
                const std::uint32_t src = picture.argb(x, y);
                std::uint32_t& dst = out.pixels[static_cast<std::size_t>(oy) * out.width + ox];
                // Premultiplied "over".
                const double sa = ((src >> 24) & 0xFF) / 255.0 * alpha;
                std::uint32_t mixed = 0;
                // The alpha byte is mixed by the same formula as the colours. A source byte of 128
                // with alpha 128 over 200 gives 128 + 200 * 127/255, rounded to 228; over an
                // opaque ground the alpha stays 255. The cap at 255 stops a sum from spilling into
                // the next byte.
                for (int shift = 0; shift < 32; shift += 8) {
                    const double s = ((src >> shift) & 0xFF) * alpha;
                    const double d = (dst >> shift) & 0xFF;
                    mixed |=
                        static_cast<std::uint32_t>(std::lround(std::min(255.0, s + d * (1 - sa))))
                        << shift;
                }
                dst = mixed;
            }
    }
    return out;
}

} // namespace

// Three looks are built here from localized texts; other names are passed to the bar's own
// preview. The retry look's button has an empty action, so pressing it in a preview starts
// nothing.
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
    // The path is copied into a string because the pointer from getenv need not stay valid until
    // the timer fires.
    executor().postAfter(std::chrono::milliseconds(600), [weak = weak_from_this(),
                                                          file = std::string(path)] {
        auto self = weak.lock();
        if (!self || !self->bar)
            return;
        try {
            const double scale = platform::desktop().mainScreen()
                                     ? platform::desktop().mainScreen()->backingScale
                                     : 2;
            barPicture(*self->bar, scale).writePng(file);
            // The drop zones are not among the panels of barPicture, so they get a picture of
            // their own, at scale 1.
            if (self->bar->dropZones->panel->isVisible()) {
                // "bar.png" becomes "bar-dropzones.png"; a name without that ending keeps all its
                // characters and gets the suffix added.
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
    // Until the session is restored it counts as signed out, so the bar stays hidden unless
    // something is being recorded.
    const bool signedIn = session->restored() && session->signedIn();
    // A running recording keeps the bar on screen even after a sign-out.
    bar->setHidden(!signedIn && !isRecording());
}

// A notice is dropped, not queued, while a recording or a dictation is under way. Otherwise it may
// replace only an idle bar, a suggestion or an earlier attention text.
void AppDelegate::notice(const std::string& text) {
    if (!bar || isRecording())
        return;
    if (dictation->phase() != dictation::DictationController::Phase::idle)
        return;
    const CompanionState& s = bar->state();
    if (s.is<CompanionState::Suggested>() || s.is<CompanionState::Attention>() ||
        s.is<CompanionState::Idle>())
        bar->apply(CompanionState::attention(text));
}

} // namespace korvu
