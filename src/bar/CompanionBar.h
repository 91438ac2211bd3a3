#pragma once

#include "bar/CompanionState.h"
#include "bar/DismissButton.h"
#include "bar/DropZoneOverlay.h"
#include "bar/HintBubble.h"
#include "bar/HoverView.h"
#include "bar/PillButton.h"
#include "bar/ScreenBarStatus.h"
#include "bar/ScreenConsentBubble.h"
#include "bar/TextLinkButton.h"
#include "bar/WaveformView.h"
#include "core/async/Executor.h"
#include "core/async/RepeatingTimer.h"
#include "platform/ui/Bitmap.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Panel.h"
#include "platform/ui/Spinner.h"
#include "platform/ui/StackView.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::bar {

// The small floating bar that accompanies the user's meetings: it shows one CompanionState
// (offer, recording, notice, idle, connecting, dictating) folded as a handle on a screen edge
// or unfolded as a card, and reports the user's intents through callbacks. Main thread only;
// made with `make` and held strongly by its owner; its timers, work items and animation
// completions hold it weakly.
class CompanionBar : public std::enable_shared_from_this<CompanionBar> {
public:
    using Action = HintBubble::Action;
    using Callback = std::function<void()>;

    // A snapshot of the outgoing content, faded out in place by a shape run.
    struct Picture {
        std::shared_ptr<const platform::Bitmap> image;
        platform::Rect frame;
    };
    // An opacity change inside a run, as fractions of its duration.
    struct Fade {
        float from = 0, to = 0;
        double start = 0, end = 1;
    };
    static const platform::TimingCurve growCurve;
    static const platform::TimingCurve foldCurve;

    static std::shared_ptr<CompanionBar> make();
    ~CompanionBar();
    CompanionBar(const CompanionBar&) = delete;
    CompanionBar& operator=(const CompanionBar&) = delete;

    // --- operations
    void apply(CompanionState state, std::optional<Action> action = std::nullopt);
    void notice(const std::string& text);
    void setSuggestionLink(std::optional<std::string> link);
    void setLastTime(bool shows);
    void updateSuggestion(const std::string& title);
    void setHidden(bool hidden);
    void refreshStrings();
    void setEdge(CompanionEdge edge);
    void setScreen(ScreenBarStatus status);
    void showScreenNotice(const std::string& text);
    void showScreenConsent(Callback follow, Callback notNow);

    const CompanionState& state() const { return state_; }
    const ScreenBarStatus& screenStatus() const { return screenStatus_; }
    bool showsBusyNotice() const { return noticeAction && noticeAction->busy; }
    bool showsDetectionCard() const { return state_.is<CompanionState::Suggested>() && expanded; }
    bool isHidden() const { return hidden_; }

    // --- callbacks (unset: the press does nothing else)
    Callback onDismissSuggestion, onRecord, onDictate, onOpen, onDiscard, onAccept, onLastTime,
        onScreen;
    std::function<float()> levelProvider;
    std::function<void(CompanionEdge)> onEdgeChanged;
    // Opens the offer's join link in the user's browser.
    std::function<void(const std::string& url)> openLink;

    // --- presses
    void dictatePressed();
    void recordPressed();
    void openPressed();
    void acceptPressed();
    void screenPressed();
    void lastTimePressed();
    void joinPressed();
    void dismissPressed();
    void discardPressed();

    // --- timing
    void scheduleCollapse(double after);
    void expireNotice(double after);
    void hoverChanged(bool inside);
    bool pointerIsOverBar() const;

    // --- status label and clock
    void refreshStatusLabel(bool busy);
    bool statusPopsOut() const;
    void tickRecordingClock(Date since);
    static std::string clock(std::int64_t seconds, bool compact);
    // Whole seconds from `from` to `to`, cut towards zero, within the integer's range.
    static std::int64_t wholeSeconds(Date from, Date to);

    // --- screen following
    void refreshScreenButton();
    void showHint(const std::string& text, const platform::View& view);
    void consentDecided();
    // The first 32 user-perceived characters of a target's name.
    static std::string shortTarget(const std::string& target);

    // --- offer
    void refreshLastTimeStrings();
    // The join link kept for a text: https with a host, else none.
    static std::optional<std::string> acceptedLink(const std::optional<std::string>& text);

    // --- previews
    void preview(CompanionState state, std::optional<Action> action = std::nullopt);
    void previewFolded(CompanionState state);
    void armWaveforms();
    void previewDropZones();
    // Shows a look by its name; false for an unknown name (the idle card is shown).
    bool showPreview(const std::string& look);

    // --- geometry and layout
    void layout(bool expanded, bool animated, std::optional<platform::Screen> on = std::nullopt,
                std::optional<Picture> replacing = std::nullopt);
    platform::Rect panelFrame(bool expanded, const platform::Rect& visibleFrame);
    platform::Rect handleRect() const;
    void layoutHandleContents();
    platform::Point dismissFrame(const platform::Rect& card) const;
    bool contentVertical() const;
    void applyOrientation();
    std::optional<platform::Screen> pointerScreen() const;
    void followPointerScreen(bool force);
    void fold();
    void fadeToIdle();
    void updateSideLabel();
    void placeBeside(HintBubble& bubble, const platform::View& view, const std::string& text,
                     std::optional<Action> action);
    // What a bubble about `view` stands beside: the view, or the whole card when the card runs
    // across a side edge (beside a button it would lie on the card).
    const platform::View& bubbleAnchor(const platform::View& view) const;

    // --- shape runs
    void morph(bool open, const platform::Rect& to, double duration,
               std::optional<Picture> replacing);
    void reshape(const platform::Rect& to, double duration, std::optional<Picture> replacing);
    void run(const platform::Rect& to, double radius, platform::Color color,
             const platform::Rect& actions, std::optional<Fade> fade,
             std::optional<Picture> leaving, double duration, platform::TimingCurve curve,
             bool open);
    struct ShownCard {
        platform::Rect frame;
        double radius = 0;
        platform::Color color;
    };
    ShownCard shownCard() const;
    static void fade(platform::Layer* layer, const Fade& f, double duration);
    std::optional<Picture> snapshot() const;

    // --- docking
    void drag(HoverView::DragPhase phase, platform::Point point);
    std::optional<platform::Screen> panelScreen() const;

    // --- self-test
    // Drives a bar through its interactions and prints one line on success; on the first
    // failure writes the reason to standard error and ends the process with status 3.
    static void checkInteractions();

    // --- views (built once)
    std::shared_ptr<platform::Panel> panel;
    std::shared_ptr<HoverView> root;
    std::shared_ptr<platform::View> handle;
    std::shared_ptr<WaveformView> handleWave;
    std::shared_ptr<platform::Label> handleClock;
    std::shared_ptr<platform::View> handleDot;
    std::shared_ptr<platform::View> card;
    std::shared_ptr<platform::View> tint;
    std::shared_ptr<platform::StackView> content;
    std::shared_ptr<platform::View> statusDot;
    std::shared_ptr<WaveformView> waveform;
    std::shared_ptr<platform::Spinner> spinner;
    std::shared_ptr<platform::Label> statusLabel;
    std::shared_ptr<platform::View> divider;
    std::shared_ptr<platform::View> cluster;
    std::shared_ptr<platform::StackView> statusStack;
    std::shared_ptr<platform::StackView> statusColumn;
    std::shared_ptr<HintBubble> sideLabel;
    std::shared_ptr<PillButton> dictateButton, recordButton, openButton, discardButton,
        acceptButton, joinButton;
    std::shared_ptr<DismissButton> dismissButton;
    std::optional<std::string> suggestionURL;
    std::shared_ptr<TextLinkButton> lastTimeButton;
    bool showsLastTime = false;
    std::shared_ptr<PillButton> screenButton;
    std::shared_ptr<ScreenConsentBubble> screenConsent;
    bool expanded = false;
    Date pinnedOpenUntil;
    TimerHandle noticeWork;
    TimerHandle collapseWork;
    bool collapsePending = false;
    std::unique_ptr<RepeatingTimer> clockTimer;
    std::unique_ptr<RepeatingTimer> screenTimer;
    // In place of the timer where the desktop announces the pointer's moves.
    std::shared_ptr<void> pointerWatch;
    void stopPointerWatch();
    Date discardArmedUntil;
    Date noticeUntil;
    std::optional<Action> noticeAction;
    std::string statusText;
    std::string suggestionTitle;
    std::shared_ptr<HintBubble> hintBubble;
    platform::Rect anchorScreenFrame;
    std::int64_t layoutGeneration = 0;
    CompanionEdge edge = CompanionEdge::right;
    std::shared_ptr<platform::ImageView> outgoing;
    std::optional<platform::Point> dragStart;
    platform::Point dragFrameOrigin;
    bool dragging = false;
    std::shared_ptr<DropZoneOverlay> dropZones;

    static Date distantPast();
    static Date distantFuture();

private:
    CompanionBar();
    void build();
    void cancelCollapse();
    void buttonHover(PillButton& button, bool inside);
    void setStatusLabelText(const std::string& text);
    void endDrag();
    void after(double seconds, std::function<void(CompanionBar&)> work);
    TimerHandle afterHandle(double seconds, std::function<void(CompanionBar&)> work);

    CompanionState state_;
    ScreenBarStatus screenStatus_;
    bool hidden_ = false;
    int screensObserver_ = -1;
    // Sizes set per state (the constraints of the cluster, waveform and label).
    double clusterWidth_ = 7, waveWidth_ = 20, waveHeight_ = 16, statusWidth_ = 250;
};

} // namespace korvu::bar
