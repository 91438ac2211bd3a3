/*
 * Shows a small floating panel that puts a question beside an anchor view and hands the answer to
 * one of two callbacks. The constructor sets up what stays the same; show() stores the callbacks,
 * lays the card out by hand from the sizes of its texts, places it by the bar's edge and fades it
 * in. A press runs the stored callback and leaves the panel open, so closing it takes a call to
 * hide().
 */
#include "bar/ScreenConsentBubble.h"

#include "bar/HintBubble.h"
#include "platform/ui/Desktop.h"

#include <algorithm>
#include <cmath>

namespace korvu::bar {

using namespace platform;

ScreenConsentBubble::ScreenConsentBubble()
    : panel(Panel::make()), card(std::make_shared<View>()), label(std::make_shared<Label>()),
      followButton(std::make_shared<PushButton>()), notNowButton(std::make_shared<PushButton>()) {
    panel->setLevel(WindowLevel::aboveFloating);
    panel->setNonActivating(true);
    panel->setHasShadow(true);
    panel->setContentView(card);
    card->layer().setBackgroundColor(Color{0.06, 0.14, 0.12, 0.98});
    card->layer().setCornerRadius(12);
    card->layer().setBorderWidth(1);
    card->layer().setBorderColor(Color::white(1, 0.16));
    label->setFont(Font::system(12, Font::Weight::medium));
    label->setTextColor(Color::white(1, 0.95));
    label->setLineBreak(LineBreak::wordWrap);
    label->setMaxLines(0);
    label->setPreferredMaxLayoutWidth(256);
    for (const auto& button : {followButton, notNowButton})
        button->setFont(Font::system(11, Font::Weight::semibold));
    followButton->setKeyEquivalent("\r");
    // The actions hold a plain `this`, so the buttons must not be pressed once the bubble is gone.
    followButton->setAction([this] { followPressed(); });
    notNowButton->setAction([this] { notNowPressed(); });
    card->addSubview(notNowButton);
    card->addSubview(followButton);
    card->addSubview(label);
}

void ScreenConsentBubble::show(const std::string& text, const std::string& followTitle,
                               const std::string& notNowTitle, const View& anchor,
                               CompanionEdge edge, std::function<void()> follow,
                               std::function<void()> notNow) {
    onFollow = std::move(follow);
    onNotNow = std::move(notNow);
    std::optional<Rect> a = screenRect(anchor);
    if (!a)
        return;
    label->setText(text);
    followButton->setTitle(followTitle);
    notNowButton->setTitle(notNowTitle);
    const Size follows = followButton->fittingSize(), notNows = notNowButton->fittingSize();
    const double labelHeight = std::min(400.0, std::ceil(label->sizeThatFits(256).height));
    // Three gaps of 12: below the buttons, between them and the label, and above the label.
    // Buttons 20 high and a label of 30 give 86; the label then starts at 44, 12 above the
    // buttons' top at 32.
    const double h = std::max(follows.height, notNows.height) + labelHeight + 36;
    label->setFrame(makeRect(12, h - 12 - labelHeight, 256, labelHeight));
    followButton->setFrame(makeRect(268 - follows.width, 12, follows.width, follows.height));
    notNowButton->setFrame(
        makeRect(268 - follows.width - 8 - notNows.width, 12, notNows.width, notNows.height));
    double x = 0, y = 0;
    switch (edge) {
    case CompanionEdge::right:
        x = a->minX() - width - 10, y = a->midY() - h / 2;
        break;
    case CompanionEdge::left:
        x = a->maxX() + 10, y = a->midY() - h / 2;
        break;
    case CompanionEdge::bottom:
    case CompanionEdge::top:
        x = a->midX() - width / 2, y = a->maxY() + 8;
        break;
    }
    if (std::optional<Rect> v = visibleFrameFor(*a)) {
        // Above or below the bar the bubble goes over the anchor first, and under it only if it
        // would pass the top of the visible frame. The clamps then keep 4 points free; in too
        // small a frame the right and top limits win.
        if (!isVertical(edge) && y + h > v->maxY())
            y = a->minY() - h - 8;
        x = std::min(std::max(x, v->minX() + 4), v->maxX() - width - 4);
        y = std::min(std::max(y, v->minY() + 4), v->maxY() - h - 4);
    }
    panel->setFrame(makeRect(x, y, width, h), true);
    panel->setAlpha(0);
    panel->orderFront();
    panel->animate({std::nullopt,
                    1.0,
                    desktop().reduceMotion() ? 0.0 : 0.14,
                    TimingCurve::easeInEaseOut(),
                    {}});
}

void ScreenConsentBubble::hide() {
    onFollow = nullptr;
    onNotNow = nullptr;
    panel->orderOut();
}

void ScreenConsentBubble::followPressed() {
    // Runs a copy, since the callback may call hide(), which clears `onFollow` while it is still
    // running.
    if (auto f = onFollow)
        f();
}

void ScreenConsentBubble::notNowPressed() {
    if (auto f = onNotNow)
        f();
}

} // namespace korvu::bar
