/*
 * Keeps a layer's model values apart from the animations laid over them, and works out what shows
 * at a given media time on demand. An animation names its property by key path, which the state's
 * reader and writer turn into a typed value. No tick updates anything: presentationAt copies the
 * model and applies the stored animations in list order. When a main executor is set, a timer ends
 * each animation, finding it again by serial. Changes are noted with DrawingChanges.
 */
#include "platform/ui/Layer.h"

#include "platform/ui/DrawingChanges.h"
#include "platform/ui/MediaTime.h"

#include <algorithm>

namespace korvu::platform {

Rect LayerState::frame() const {
    // Steps back from the anchor point to the origin corner: position (25, 5) with bounds 50 by 10
    // and anchor (0.5, 0.5) gives an origin of (0, 0).
    return makeRect(position.x - bounds.width() * anchorPoint.x,
                    position.y - bounds.height() * anchorPoint.y, bounds.width(), bounds.height());
}

// Each key path has one fixed kind of value, the same one setValue takes. masksToBounds has no key
// path, so it can't be animated.
std::optional<AnimatedValue> LayerState::value(std::string_view key) const {
    if (key == "position")
        return position;
    if (key == "anchorPoint")
        return anchorPoint;
    if (key == "bounds")
        return bounds;
    if (key == "bounds.size")
        return bounds.size;
    if (key == "cornerRadius")
        return cornerRadius;
    if (key == "backgroundColor")
        return backgroundColor.value_or(Color::clear());
    if (key == "borderColor")
        return borderColor.value_or(Color::clear());
    if (key == "borderWidth")
        return borderWidth;
    if (key == "opacity")
        return opacity;
    if (key == "transform")
        return transform;
    return std::nullopt;
}

namespace {
template <typename T> bool assign(T& field, const AnimatedValue& v) {
    if (const T* p = std::get_if<T>(&v)) {
        field = *p;
        return true;
    }
    return false;
}
// Colours need their own helper because the field is an optional, which is not one of the
// variant's kinds. Once written, the colour is present, even when it is clear.
bool assignColor(std::optional<Color>& field, const AnimatedValue& v) {
    if (const Color* p = std::get_if<Color>(&v)) {
        field = *p;
        return true;
    }
    return false;
}
} // namespace

bool LayerState::setValue(std::string_view key, const AnimatedValue& v) {
    if (key == "position")
        return assign(position, v);
    if (key == "anchorPoint")
        return assign(anchorPoint, v);
    if (key == "bounds")
        return assign(bounds, v);
    if (key == "bounds.size")
        return assign(bounds.size, v);
    if (key == "cornerRadius")
        return assign(cornerRadius, v);
    if (key == "backgroundColor")
        return assignColor(backgroundColor, v);
    if (key == "borderColor")
        return assignColor(borderColor, v);
    if (key == "borderWidth")
        return assign(borderWidth, v);
    if (key == "opacity")
        return assign(opacity, v);
    if (key == "transform")
        return assign(transform, v);
    return false;
}

namespace {
double mix(double p, double q, double f) {
    return p + (q - p) * f;
}
Point mix(Point p, Point q, double f) {
    return {mix(p.x, q.x, f), mix(p.y, q.y, f)};
}
Size mix(Size p, Size q, double f) {
    return {mix(p.width, q.width, f), mix(p.height, q.height, f)};
}
Rect mix(const Rect& p, const Rect& q, double f) {
    return {mix(p.origin, q.origin, f), mix(p.size, q.size, f)};
}
Color mix(const Color& p, const Color& q, double f) {
    return p.blended(f, q);
}
// Mixes the six matrix entries one by one, not an angle or a scale: half way from the identity to
// a half turn, a and d are both 0.
AffineTransform mix(const AffineTransform& p, const AffineTransform& q, double f) {
    return {mix(p.a, q.a, f), mix(p.b, q.b, f),   mix(p.c, q.c, f),
            mix(p.d, q.d, f), mix(p.tx, q.tx, f), mix(p.ty, q.ty, f)};
}
} // namespace

AnimatedValue interpolate(const AnimatedValue& from, const AnimatedValue& to, double f) {
    if (from.index() != to.index())
        return to;
    return std::visit(
        [&](const auto& a) -> AnimatedValue {
            using T = std::decay_t<decltype(a)>;
            return mix(a, std::get<T>(to), f);
        },
        from);
}

bool Layer::addAnimation(BasicAnimation animation, const std::string& key) {
    // Read before the old entry under this key is removed, so an absent `from` picks up what that
    // animation shows at this moment, not the model value.
    const LayerState shown = presentation();
    const std::optional<AnimatedValue> current = shown.value(animation.keyPath);
    if (!current)
        return false;
    if (!animation.from)
        animation.from = current;
    const double now = mediaTime();
    if (animation.beginTime == 0)
        animation.beginTime = now;
    removeAnimation(key);

    // The serial tells this entry from a later one under the same key, which a lookup by key could
    // not.
    Entry entry{key, std::move(animation), ++nextSerial_, {}};
    const double end = entry.animation.beginTime + std::max(0.0, entry.animation.duration);
    // The timer holds the layer weakly, so a pending end doesn't keep it alive. Without a main
    // executor no timer is set and the entry stays until it is removed.
    if (Executor* main = mainExecutorIfSet()) {
        entry.end =
            main->postAfter(untilMediaTime(end), [weak = weak_from_this(), serial = entry.serial] {
                if (auto self = weak.lock())
                    self->finish(serial);
            });
    }
    animations_.push_back(std::move(entry));
    changed();
    return true;
}

bool Layer::setValue(std::string_view keyPath, const AnimatedValue& value) {
    const LayerState before = model_;
    if (!model_.setValue(keyPath, value))
        return false;
    if (!(model_ == before))
        changed();
    return true;
}

bool Layer::isMoving() const {
    const double now = mediaTime();
    return std::any_of(animations_.begin(), animations_.end(), [now](const Entry& e) {
        // True also while a delayed animation waits to begin; a negative duration counts as zero.
        return now < e.animation.beginTime + std::max(0.0, e.animation.duration);
    });
}

void Layer::changed() {
    DrawingChanges::note();
}

const BasicAnimation* Layer::animation(std::string_view key) const {
    for (const Entry& e : animations_)
        if (e.key == key)
            return &e.animation;
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const Entry& e : animations_)
        keys.push_back(e.key);
    return keys;
}

void Layer::removeAnimation(std::string_view key) {
    auto it = std::find_if(animations_.begin(), animations_.end(),
                           [&](const Entry& e) { return e.key == key; });
    if (it == animations_.end())
        return;
    Entry entry = std::move(*it);
    animations_.erase(it);
    changed();
    stopped(std::move(entry));
}

void Layer::removeAllAnimations() {
    std::vector<Entry> all = std::move(animations_);
    animations_.clear();
    if (!all.empty())
        changed();
    for (Entry& e : all)
        stopped(std::move(e));
}

void Layer::stopped(Entry entry) {
    entry.end.cancel();
    if (!entry.animation.onStop)
        return;
    // Reported later, never inside the call that removed it.
    if (Executor* main = mainExecutorIfSet())
        main->post([stop = std::move(entry.animation.onStop)] { stop(false); });
}

void Layer::finish(std::uint64_t serial) {
    auto it = std::find_if(animations_.begin(), animations_.end(),
                           [&](const Entry& e) { return e.serial == serial; });
    if (it == animations_.end())
        return;
    // Copied out before the erase destroys the entry, and called last: the callback may add or
    // remove animations, which would leave the iterator dangling.
    std::function<void(bool)> stop = it->animation.onStop;
    if (it->animation.removedOnCompletion)
        animations_.erase(it);
    // The last frame shows the end value, kept or not.
    changed();
    if (stop)
        stop(true);
}

LayerState Layer::presentation() const {
    return presentationAt(mediaTime());
}

LayerState Layer::presentationAt(double t) const {
    LayerState shown = model_;
    // Later entries are written over earlier ones, so of two animations on one key path the one
    // added last wins while it has a value to show.
    for (const Entry& e : animations_) {
        const BasicAnimation& a = e.animation;
        // An absent `to` is read from the model at each call, so changing the model value re-aims
        // a running animation. addAnimation refuses unknown key paths, so the lookup finds a
        // value.
        const AnimatedValue to = a.to ? *a.to : *model_.value(a.keyPath);
        const AnimatedValue from = a.from ? *a.from : to;
        const double elapsed = t - a.beginTime;
        if (elapsed < 0) {
            if (a.fillsBackwards)
                shown.setValue(a.keyPath, from);
        } else if (a.duration <= 0 || elapsed >= a.duration) {
            // Reached as soon as elapsed equals the duration, and for a duration of zero or less,
            // which keeps the division below from dividing by zero.
            if (a.fillsForwards)
                shown.setValue(a.keyPath, to);
        } else {
            // With 0.1 s elapsed of a 0.2 s linear run from 2 to 8, the fraction is 0.5 and 5
            // shows.
            shown.setValue(a.keyPath,
                           interpolate(from, to, a.timing.valueAt(elapsed / a.duration)));
        }
    }
    return shown;
}

} // namespace korvu::platform
