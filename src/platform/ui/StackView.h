#pragma once

#include "platform/window/View.h"

#include <map>

namespace korvu::platform {

// Lines its arranged views up in a row or a column by their alignment rectangles, each at its
// fitting size: a row runs from the left, a column from the top down. Hidden views take no
// space (nor their spacing). Across the line the views align to one side or the middle of the
// area inside the insets. The stack's own fitting size holds its views, spacings and insets.
class StackView : public View {
public:
    enum class Orientation { horizontal, vertical };
    // Across a column: leading (left), centerX, trailing (right); across a row: top, centerY,
    // bottom. The other three read as their counterparts.
    enum class Alignment { leading, centerX, trailing, top, centerY, bottom };

    Orientation orientation() const { return orientation_; }
    void setOrientation(Orientation o) { orientation_ = o, changed(); }
    Alignment alignment() const { return alignment_; }
    void setAlignment(Alignment a) { alignment_ = a, changed(); }
    double spacing() const { return spacing_; }
    void setSpacing(double s) { spacing_ = s, changed(); }
    const EdgeInsets& edgeInsets() const { return insets_; }
    void setEdgeInsets(const EdgeInsets& e) { insets_ = e, changed(); }

    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }
    void addArrangedSubview(std::shared_ptr<View> view);
    void removeArrangedSubview(const View& view);
    // The space after `view` instead of `spacing`; none drops it.
    void setCustomSpacing(std::optional<double> spacing, const View& after);
    std::optional<double> customSpacing(const View& after) const;

    std::optional<Size> intrinsicContentSize() const override;
    void layout() override;

private:
    void changed() { invalidateIntrinsicContentSize(); }
    // The visible arranged views with the space before each (0 for the first).
    std::vector<std::pair<View*, double>> line() const;

    Orientation orientation_ = Orientation::horizontal;
    Alignment alignment_ = Alignment::centerY;
    double spacing_ = 8;
    EdgeInsets insets_;
    std::vector<std::shared_ptr<View>> arranged_;
    std::map<const View*, double> custom_;
};

} // namespace korvu::platform
