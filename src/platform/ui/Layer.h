#pragma once

#include "core/async/Executor.h"
#include "platform/ui/TimingCurve.h"
#include "platform/window/Geometry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvu::platform {

// One value an animation moves a layer property through.
using AnimatedValue = std::variant<double, Point, Size, Rect, Color, AffineTransform>;

// A layer's properties. `position` is where the anchor point (a fraction of the bounds) sits
// in the superlayer; the transform applies about the anchor point.
struct LayerState {
    Point position;
    Point anchorPoint{0.5, 0.5};
    Rect bounds;
    double cornerRadius = 0;
    std::optional<Color> backgroundColor;
    std::optional<Color> borderColor;
    double borderWidth = 0;
    double opacity = 1;
    AffineTransform transform;
    bool masksToBounds = false;

    // The bounds placed in the superlayer by position and anchor point (transform ignored).
    Rect frame() const;

    // Animatable key paths: "position", "anchorPoint", "bounds", "bounds.size",
    // "cornerRadius", "backgroundColor", "borderColor", "borderWidth", "opacity", "transform".
    // An absent colour reads as clear.
    std::optional<AnimatedValue> value(std::string_view keyPath) const;
    // False for an unknown key path or a value of the wrong kind.
    bool setValue(std::string_view keyPath, const AnimatedValue& value);
    bool operator==(const LayerState&) const = default;
};

// The value `fraction` of the way from `from` to `to` (component-wise); `to` when the kinds
// differ.
AnimatedValue interpolate(const AnimatedValue& from, const AnimatedValue& to, double fraction);

// An explicit animation of one key path from `from` to `to` over `duration` seconds of media
// time, starting at `beginTime` (0: when added). An absent `from` starts from the presentation
// value when added, an absent `to` ends at the model value. Outside its time it has no effect
// unless it fills backwards (the `from` value holds before it begins) or forwards.
struct BasicAnimation {
    std::string keyPath;
    std::optional<AnimatedValue> from;
    std::optional<AnimatedValue> to;
    double beginTime = 0;
    double duration = 0.25;
    TimingCurve timing = TimingCurve::linear();
    bool fillsBackwards = false;
    bool fillsForwards = false;
    bool removedOnCompletion = true;
    // Called once on the main executor when the animation ends (true) or is removed or
    // replaced before that (false).
    std::function<void(bool finished)> onStop;
};

// A layer of the retained model: model values set at once, and explicit animations kept by
// key whose effect shows in the presentation values at the media time. Animations end on the
// main executor's clock. Main thread only; make it with `make`.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> make() { return std::shared_ptr<Layer>(new Layer()); }

    const LayerState& model() const { return model_; }

    // Each setter that changes a value tells `DrawingChanges`.
    void setPosition(Point p) { set(model_.position, p); }
    void setAnchorPoint(Point p) { set(model_.anchorPoint, p); }
    void setBounds(Rect b) { set(model_.bounds, b); }
    void setCornerRadius(double r) { set(model_.cornerRadius, r); }
    void setBackgroundColor(std::optional<Color> c) { set(model_.backgroundColor, c); }
    void setBorderColor(std::optional<Color> c) { set(model_.borderColor, c); }
    void setBorderWidth(double w) { set(model_.borderWidth, w); }
    void setOpacity(double o) { set(model_.opacity, o); }
    void setTransform(const AffineTransform& t) { set(model_.transform, t); }
    void setMasksToBounds(bool m) { set(model_.masksToBounds, m); }
    // The model value of an animatable key path (see LayerState::setValue).
    bool setValue(std::string_view keyPath, const AnimatedValue& value);

    // Adds `animation` under `key`, replacing (and stopping) one already there. Returns false
    // and adds nothing for an unknown key path.
    bool addAnimation(BasicAnimation animation, const std::string& key);
    const BasicAnimation* animation(std::string_view key) const;
    std::vector<std::string> animationKeys() const;
    bool hasAnimations() const { return !animations_.empty(); }
    // Whether an animation's time has yet to end: the shown values still move with the clock.
    bool isMoving() const;
    void removeAnimation(std::string_view key);
    void removeAllAnimations();

    // The values shown at media time `t` (now when absent).
    LayerState presentation() const;
    LayerState presentationAt(double t) const;

private:
    Layer() = default;

    struct Entry {
        std::string key;
        BasicAnimation animation;
        std::uint64_t serial = 0;
        TimerHandle end;
    };

    template <typename T> void set(T& field, const T& value) {
        if (field == value)
            return;
        field = value;
        changed();
    }
    void changed();
    void stopped(Entry entry);
    void finish(std::uint64_t serial);

    LayerState model_;
    std::vector<Entry> animations_;
    std::uint64_t nextSerial_ = 0;
};

} // namespace korvu::platform
