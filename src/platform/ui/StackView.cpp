/*
 * Measures and places the arranged views along a row or a column. line() picks the views that take
 * part and the gap before each, and both intrinsicContentSize() and layout() walk it, so the size
 * asked for and the placement agree. The setters only invalidate the size.
 */
#include "platform/ui/StackView.h"

#include <algorithm>

namespace korvu::platform {

void StackView::addArrangedSubview(std::shared_ptr<View> view) {
    if (!view)
        return;
    // The list takes its copy of the pointer before the next line moves it away.
    arranged_.push_back(view);
    addSubview(std::move(view));
    changed();
}

// Ends only the arranging: the view stays a subview until it is removed from its superview.
void StackView::removeArrangedSubview(const View& view) {
    std::erase_if(arranged_, [&](const auto& v) { return v.get() == &view; });
    // The keys are bare addresses, so a leftover entry could apply to a later view at the same
    // address.
    custom_.erase(&view);
    changed();
}

void StackView::setCustomSpacing(std::optional<double> spacing, const View& after) {
    if (spacing)
        custom_[&after] = *spacing;
    else
        custom_.erase(&after);
    changed();
}

std::optional<double> StackView::customSpacing(const View& after) const {
    auto it = custom_.find(&after);
    return it == custom_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<std::pair<View*, double>> StackView::line() const {
    std::vector<std::pair<View*, double>> out;
    const View* previous = nullptr;
    for (const auto& v : arranged_) {
        // A view taken out of the stack by its superview no longer takes part.
        if (v->isHidden() || v->superview() != this)
            continue;
        double gap = 0;
        // The gap belongs to the last view that was kept, so a hidden view's custom spacing goes
        // with it.
        if (previous)
            gap = customSpacing(*previous).value_or(spacing_);
        out.emplace_back(v.get(), gap);
        previous = v.get();
    }
    return out;
}

std::optional<Size> StackView::intrinsicContentSize() const {
    const bool row = orientation_ == Orientation::horizontal;
    double along = 0, across = 0;
    for (const auto& [v, gap] : line()) {
        const Size s = v->fittingAlignmentSize();
        along += gap + (row ? s.width : s.height);
        across = std::max(across, row ? s.height : s.width);
    }
    if (row)
        return Size{along + insets_.left + insets_.right, across + insets_.top + insets_.bottom};
    return Size{across + insets_.left + insets_.right, along + insets_.top + insets_.bottom};
}

void StackView::layout() {
    const Rect area = bounds().inset(insets_);
    const bool row = orientation_ == Orientation::horizontal;
    // -1 start side (left of a column, top of a row), 0 middle, 1 end side.
    int side = 0;
    switch (alignment_) {
    case Alignment::leading:
    case Alignment::top:
        side = -1;
        break;
    case Alignment::trailing:
    case Alignment::bottom:
        side = 1;
        break;
    case Alignment::centerX:
    case Alignment::centerY:
        side = 0;
        break;
    }
    // The y axis runs upwards, so a column starts at the top edge, maxY, and counts down.
    double cursor = row ? area.minX() : area.maxY();
    for (const auto& [v, gap] : line()) {
        const Size s = v->fittingAlignmentSize();
        Rect r{{}, s};
        if (row) {
            cursor += gap;
            r.origin.x = cursor;
            cursor += s.width;
            r.origin.y = side < 0   ? area.maxY() - s.height
                         : side > 0 ? area.minY()
                                    : area.midY() - s.height / 2;
        } else {
            // The origin is the bottom edge, so the height comes off as well. From 39, a view 14
            // high lands at 25, and the next, 12 high after a gap of 6, at 7.
            cursor -= gap + s.height;
            r.origin.y = cursor;
            r.origin.x = side < 0   ? area.minX()
                         : side > 0 ? area.maxX() - s.width
                                    : area.midX() - s.width / 2;
        }
        // The view turns this into its frame, which may reach beyond it.
        v->setFrameFromAlignmentRect(r);
    }
}

} // namespace korvu::platform
