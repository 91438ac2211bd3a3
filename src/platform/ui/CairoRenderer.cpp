/*
 * Draws a tree of views through Cairo, either into a fresh bitmap or into a kept picture of which
 * just the damaged rectangle is repainted. Drawing runs from renderInto, which lays the tree out
 * and turns y up, into drawView, which recurses over the subviews and draws through a canvas over
 * the Cairo context. For the kept picture, collect first makes the same walk and notes a mark per
 * view, and difference compares these with the marks of the last update. The two walks must skip
 * and place views alike, or changed pixels would stay stale.
 */
#include "platform/ui/CairoRenderer.h"

#include "platform/ui/Canvas.h"
#include "platform/window/View.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstring>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

namespace korvu::platform {

namespace {

// Whether everything `cr` may still draw on lies inside the rounded rectangle `r`, with
// `cornerMargin` to spare where it passes a corner's arc (convex: its corners are enough).
bool clipInside(cairo_t* cr, const Rect& r, double radius, double cornerMargin = 0) {
    // An inset can use a small rectangle up, as a wide border does; nothing lies inside it then.
    if (r.isEmpty())
        return false;
    // The same cap as in roundedRectPath, so that test and drawn shape agree. A negative radius,
    // such as radius - w under a wide border, becomes 0.
    radius = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    // Cairo answers the clip's bounding box in the current user space. A clip of another shape may
    // so be judged outside though it lies inside, which merely costs the shortcut.
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    const Rect inner = r.insetBy(radius, radius);
    for (Point p : {Point{x1, y1}, Point{x2, y1}, Point{x1, y2}, Point{x2, y2}}) {
        // A point is inside when it is no farther than the radius from the rectangle shrunk by the
        // radius. For a 100 by 40 shape at the origin with radius 20 the shrunk one runs from (20,
        // 20) to (80, 20): the point (11, 11) is 9 off both ways, 162 against 400, and passes; (2,
        // 2) gives 648 and fails.
        const double dx = p.x - std::clamp(p.x, inner.minX(), inner.maxX());
        const double dy = p.y - std::clamp(p.y, inner.minY(), inner.maxY());
        // Both offsets are nonzero just in a corner's quarter, so the margin tightens the arcs and
        // leaves the straight sides exact.
        const double reach = dx != 0 && dy != 0 ? radius - cornerMargin : radius;
        // The sign is tested first because squaring hides it: radius 0 with a margin of 1 makes
        // -1, whose square would let a point slightly outside the corner pass.
        if (reach < 0 || dx * dx + dy * dy > reach * reach)
            return false;
    }
    return true;
}

void roundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    radius = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
    // Redrawing a piece that lies well inside the shape: there it is its rectangle, far cheaper
    // to fill or clip to than the arcs.
    if (radius > 0 && clipInside(cr, r.insetBy(1, 1), radius - 1))
        radius = 0;
    if (radius == 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    const double pi = std::numbers::pi;
    // A new subpath keeps cairo_arc from drawing a line from an earlier current point to the first
    // arc. The lines it adds between one arc and the next are wanted: they are the straight sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -pi / 2, 0);
    cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, pi / 2);
    cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, pi / 2, pi);
    cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// The fields go over in Cairo's order: x becomes a * x + c * y + tx, and y becomes b * x + d * y +
// ty.
cairo_matrix_t matrixOf(const AffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

// A canvas over a Cairo context whose user space is points with y up.
class CairoCanvas final : public Canvas {
public:
    // The measurer is held by reference and the context is not retained, so both must outlive the
    // canvas; renderInto keeps the canvas on its stack.
    CairoCanvas(cairo_t* cr, const PangoTextMeasurer& text, bool cull)
        : cr_(cr), text_(text), cull_(cull) {}

    // Whether drawing within `local` and `overhang` beyond can reach the clip.
    bool reaches(const Rect& local, double overhang) const {
        if (!cull_)
            return true;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_clip_extents(cr_, &x1, &y1, &x2, &y2);
        // The clip is read in the view's own coordinates, since drawView has applied the placement
        // by then. The comparisons are strict: a view from 10 to 20 without overhang does not
        // reach a clip that starts at 20.
        const Rect r = local.insetBy(-overhang, -overhang);
        return r.maxX() > x1 && r.minX() < x2 && r.maxY() > y1 && r.minY() < y2;
    }

    void save() override { cairo_save(cr_); }
    void restore() override { cairo_restore(cr_); }
    // Coordinates go through `t` first and then through what was set up before it, which is how
    // nested views stack.
    void concat(const AffineTransform& t) override {
        const cairo_matrix_t m = matrixOf(t);
        cairo_transform(cr_, &m);
    }
    // cairo_clip narrows the clip in force and uses up the path. Restoring an earlier state is
    // what widens it again, so callers bracket this with save and restore.
    void clipRoundedRect(const Rect& r, double radius) override {
        roundedRectPath(cr_, r, radius);
        cairo_clip(cr_);
    }
    void fillRoundedRect(const Rect& r, double radius, const Color& c) override {
        if (c.alpha <= 0 || r.isEmpty())
            return;
        roundedRectPath(cr_, r, radius);
        setColor(cr_, c);
        cairo_fill(cr_);
    }
    void strokeRoundedRect(const Rect& r, double radius, double w, const Color& c) override {
        if (c.alpha <= 0 || w <= 0 || r.isEmpty())
            return;
        // A piece inside the outline gets none of it: the straight sides' ink ends exactly at
        // their inner edge, only the flattened arcs stray inwards.
        if (clipInside(cr_, r.insetBy(w, w), radius - w, 1))
            return;
        // A stroke spreads half its width to both sides of the path. For radius 20 and width 2 the
        // path has radius 19 and the ink lies between radii 18 and 20, flush with a fill of the
        // same rectangle.
        roundedRectPath(cr_, r.insetBy(w / 2, w / 2), std::max(0.0, radius - w / 2));
        setColor(cr_, c);
        cairo_set_line_width(cr_, w);
        cairo_stroke(cr_);
    }
    void strokeLine(Point a, Point b, double w, const Color& c, bool roundCaps) override {
        cairo_move_to(cr_, a.x, a.y);
        cairo_line_to(cr_, b.x, b.y);
        stroke(w, c, roundCaps);
    }
    void strokeArc(Point center, double radius, double start, double end, double w, const Color& c,
                   bool roundCaps) override {
        cairo_new_sub_path(cr_);
        cairo_arc(cr_, center.x, center.y, radius, start, end);
        stroke(w, c, roundCaps);
    }
    void drawText(const AttributedText& text, const Rect& rect,
                  const TextOptions& options) override {
        if (text.empty())
            return;
        TextOptions o = options;
        if (!o.width)
            o.width = rect.width();
        cairo_save(cr_);
        // Text is laid out downwards from its top, so the origin moves to the rectangle's top-left
        // corner and y is flipped back; otherwise the glyphs would stand on their heads.
        cairo_translate(cr_, rect.minX(), rect.maxY());
        cairo_scale(cr_, 1, -1);
        cairo_move_to(cr_, 0, 0);
        text_.draw(cr_, text, o);
        cairo_restore(cr_);
    }
    void drawBitmap(const Bitmap& bitmap, const Rect& rect) override {
        if (bitmap.empty() || rect.isEmpty())
            return;
        // The surface borrows the bitmap's memory without copying. The const is cast away for
        // Cairo's signature; as a source the surface is read, not drawn on. The stride is width *
        // 4 because the rows are packed.
        cairo_surface_t* image = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(bitmap.pixels.data())),
            CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height, bitmap.width * 4);
        cairo_save(cr_);
        cairo_translate(cr_, rect.minX(), rect.maxY());
        // 40 pixels across 20 points make 0.5 points each. The negative y puts row 0 at the
        // rectangle's top.
        cairo_scale(cr_, rect.width() / bitmap.width, -rect.height() / bitmap.height);
        cairo_set_source_surface(cr_, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint(cr_);
        cairo_restore(cr_);
        cairo_surface_destroy(image);
    }
    // Drawing goes to a temporary surface until endGroup, so overlapping parts fade as one picture
    // instead of showing through one another. The calls must pair up, as the push also saves the
    // graphics state and the pop restores it.
    void beginGroup() override { cairo_push_group(cr_); }
    void endGroup(double opacity) override {
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, opacity);
    }

private:
    void stroke(double w, const Color& c, bool roundCaps) {
        setColor(cr_, c);
        cairo_set_line_width(cr_, w);
        cairo_set_line_cap(cr_, roundCaps ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
        cairo_stroke(cr_);
    }

    cairo_t* cr_;
    const PangoTextMeasurer& text_;
    bool cull_;
};

// A view's shown values and the transform from its bounds to its superview's coordinates;
// `offset` moves the root to the origin.
AffineTransform placement(const LayerState& shown, Point offset) {
    // The rightmost transform applies first: the anchor point goes to the origin, the layer's
    // transform works about it, and the result moves to `position`. With 20 by 20 bounds, anchor
    // (0.5, 0.5) and position (50, 10) the view spans 40 to 60 across and 0 to 20 up.
    AffineTransform place =
        AffineTransform::translation(shown.position.x - offset.x, shown.position.y - offset.y);
    if (!shown.transform.isIdentity())
        place = place.concat(shown.transform);
    return place.concat(AffineTransform::translation(-shown.bounds.width() * shown.anchorPoint.x,
                                                     -shown.bounds.height() * shown.anchorPoint.y));
}

// Both drawView and collect read a layer through here, so the damage is worked out from the same
// kind of values that get drawn, animated ones included.
LayerState shownState(const View& view) {
    const Layer& layer = view.layer();
    return layer.hasAnimations() ? layer.presentation() : layer.model();
}

// Draws `view` in its superview's coordinates; `offset` moves the root to the origin.
void drawView(CairoCanvas& canvas, View& view, Point offset) {
    if (view.isHidden())
        return;
    const LayerState shown = shownState(view);
    if (shown.opacity <= 0)
        return;
    canvas.save();
    canvas.concat(placement(shown, offset));
    // The group spans everything from background to border, subviews too, so a child's opacity
    // multiplies with its parent's. Full opacity saves the temporary surface.
    const bool group = shown.opacity < 1;
    if (group)
        canvas.beginGroup();
    const Rect local{{}, shown.bounds.size};
    // This speaks for the view's own drawing, not for its subviews, which may lie far outside a
    // parent that does not mask.
    const bool reaches = canvas.reaches(local, view.drawingOverhang());
    if (reaches && shown.backgroundColor)
        canvas.fillRoundedRect(local, shown.cornerRadius, *shown.backgroundColor);
    if (reaches)
        view.draw(canvas);
    // Masking clips the subviews; a view's own drawing keeps to its bounds by itself, which
    // spares a clip mask per button. Where a masking view cannot reach, neither can they.
    if (!view.subviews().empty() && (reaches || !shown.masksToBounds)) {
        // The inner save limits the mask to the subviews: the border comes after the restore, on
        // top of them and unclipped by it.
        canvas.save();
        if (shown.masksToBounds)
            canvas.clipRoundedRect(local, shown.cornerRadius);
        for (const auto& child : view.subviews())
            drawView(canvas, *child, {});
        canvas.restore();
    }
    if (reaches && shown.borderColor && shown.borderWidth > 0)
        canvas.strokeRoundedRect(local, shown.cornerRadius, shown.borderWidth, *shown.borderColor);
    if (group)
        canvas.endGroup(shown.opacity);
    canvas.restore();
}

} // namespace

namespace {
std::shared_ptr<ViewRenderer>& currentRenderer() {
    static std::shared_ptr<ViewRenderer> renderer;
    return renderer;
}
} // namespace

// Makes a CairoRenderer when none is set, also after setViewRenderer was given null. The slot
// shares ownership, so the reference may dangle once setViewRenderer replaces the renderer; ask
// again rather than keep it.
ViewRenderer& viewRenderer() {
    std::shared_ptr<ViewRenderer>& r = currentRenderer();
    if (!r)
        r = std::make_shared<CairoRenderer>();
    return *r;
}

void setViewRenderer(std::shared_ptr<ViewRenderer> renderer) {
    currentRenderer() = std::move(renderer);
}

CairoRenderer::CairoRenderer(std::shared_ptr<PangoTextMeasurer> text) : text_(std::move(text)) {}

void CairoRenderer::renderInto(cairo_t* cr, View& view, double scale, double heightInPoints,
                               bool onlyWhereClipped) {
    // Frames must be settled before the walk, because drawView reads positions and bounds without
    // laying anything out.
    view.layoutSubtreeIfNeeded();
    cairo_save(cr);
    // Together these take the point (x, y) to the pixel (x * scale, (heightInPoints - y) * scale):
    // at scale 2 and height 60, (50, 10) lands on (100, 100).
    cairo_translate(cr, 0, heightInPoints * scale);
    cairo_scale(cr, scale, -scale);
    CairoCanvas canvas(cr, *text_, onlyWhereClipped);
    // The root sits at the origin whatever its frame in a superview.
    const LayerState& m = view.layer().model();
    drawView(canvas, view, m.frame().origin);
    cairo_restore(cr);
}

Bitmap CairoRenderer::render(View& view, double scale) {
    const Size size = view.bounds().size;
    // A partly covered pixel counts as a whole one, so 20.5 becomes 21. The small deduction keeps
    // rounding noise from adding a column: 200.0000000001 stays 200.
    const int w = static_cast<int>(std::ceil(size.width * scale - 1e-9));
    const int h = static_cast<int>(std::ceil(size.height * scale - 1e-9));
    if (w <= 0 || h <= 0)
        return {};
    Bitmap bitmap(w, h, scale);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(bitmap.pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    cairo_t* cr = cairo_create(surface);
    // The height goes in as h / scale, not as the view's own, so that y = 0 falls exactly on the
    // lower edge of the last row even when h was rounded up.
    renderInto(cr, view, scale, h / scale);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return bitmap;
}

namespace {

using Mark = RetainedPicture::Mark;

// The smallest rectangle around both. Empty ones are passed over, since a default one at (0, 0)
// would stretch the result to the picture's corner. {10, 10, 5, 5} and {30, 12, 5, 5} give {10,
// 10, 25, 7}.
PixelRect unite(const PixelRect& a, const PixelRect& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
    return {x, y, std::max(a.x + a.width, b.x + b.width) - x,
            std::max(a.y + a.height, b.y + b.height) - y};
}

// The drawn views in drawing order, as drawView walks them; `toPixels` maps the superview's
// coordinates to the picture's.
void collect(const View& view, const View* parent, int parentIndex, const AffineTransform& toPixels,
             Point offset, std::vector<Mark>& marks) {
    if (view.isHidden())
        return;
    const LayerState shown = shownState(view);
    if (shown.opacity <= 0)
        return;
    const AffineTransform toView = toPixels.concat(placement(shown, offset));
    const double overhang = view.drawingOverhang();
    const Rect local = Rect{{}, shown.bounds.size}.insetBy(-overhang, -overhang);
    // A transform may turn or flip the view, so its box is taken around the four mapped corners.
    double x1 = INFINITY, y1 = INFINITY, x2 = -INFINITY, y2 = -INFINITY;
    for (Point corner : {Point{local.minX(), local.minY()}, Point{local.maxX(), local.minY()},
                         Point{local.minX(), local.maxY()}, Point{local.maxX(), local.maxY()}}) {
        const Point p = toView.apply(corner);
        x1 = std::min(x1, p.x), y1 = std::min(y1, p.y);
        x2 = std::max(x2, p.x), y2 = std::max(y2, p.y);
    }
    // Rounding goes outwards to take in partly covered pixels: a view from 4.5 to 59.5 gets left 4
    // and width 56.
    const int left = static_cast<int>(std::floor(x1)), top = static_cast<int>(std::floor(y1));
    // A parent's mark is pushed before its children's, and difference relies on that to pass
    // dirtiness down in one forward loop.
    const int index = static_cast<int>(marks.size());
    marks.push_back({&view,
                     parent,
                     parentIndex,
                     view.displayRequests(),
                     shown,
                     view.drawsOverTime(),
                     {left, top, static_cast<int>(std::ceil(x2)) - left,
                      static_cast<int>(std::ceil(y2)) - top}});
    // The children's boxes are not cut by a masking parent. A box may so be larger than what
    // shows, which costs some repainting but misses no change.
    for (const auto& child : view.subviews())
        collect(*child, &view, index, toView, {}, marks);
}

// Where the pictures of two walks of one tree may differ; none when nothing changed. A view
// that changed takes its subtree along (their place, opacity or clip follow it); a change of
// order among the views that stayed repaints everything. `dirty` is scratch space, by index of
// `after`.
PixelRect difference(const std::vector<Mark>& before, const std::vector<Mark>& after,
                     const PixelRect& whole, std::vector<char>& dirty) {
    dirty.assign(after.size(), 0);
    auto changedSince = [&](const Mark& was, const Mark& m) {
        // A view that followed the clock last time counts as changed even if it has stopped,
        // because its pixels show an earlier moment.
        return was.overTime || was.parent != m.parent || was.requests != m.requests ||
               !(was.shown == m.shown) || was.box != m.box;
    };
    auto parentDirty = [&](const Mark& m) { return m.parentIndex >= 0 && dirty[m.parentIndex]; };
    PixelRect damage;
    // Frame after frame the same views are drawn in the same order: pair them by place.
    const bool sameViews =
        std::equal(before.begin(), before.end(), after.begin(), after.end(),
                   [](const Mark& a, const Mark& b) { return a.view == b.view; });
    if (sameViews) {
        for (std::size_t i = 0; i < after.size(); ++i) {
            const Mark& m = after[i];
            if (m.overTime || parentDirty(m) || changedSince(before[i], m)) {
                dirty[i] = 1;
                // The old box is where the view must be wiped out, the new one where it appears
                // now.
                damage = unite(unite(damage, before[i].box), m.box);
            }
        }
        return intersect(damage, whole);
    }
    std::unordered_map<const View*, const Mark*> old;
    // The views serve as identities here and are not dereferenced, as one from the last walk may
    // be gone by now.
    for (const Mark& m : before)
        old.emplace(m.view, &m);
    std::unordered_set<const View*> kept;
    std::vector<const View*> keptAfter;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const Mark& m = after[i];
        auto found = old.find(m.view);
        bool d = m.overTime || parentDirty(m);
        if (found == old.end()) {
            d = true;
        } else {
            keptAfter.push_back(m.view);
            kept.insert(m.view);
            if (d || changedSince(*found->second, m)) {
                d = true;
                damage = unite(damage, found->second->box);
            }
        }
        dirty[i] = d;
        if (d)
            damage = unite(damage, m.box);
    }
    std::vector<const View*> keptBefore;
    for (const Mark& m : before) {
        if (!kept.contains(m.view))
            damage = unite(damage, m.box); // gone
        else
            keptBefore.push_back(m.view);
    }
    // The order is compared among the views that stayed: A B C turning into A D C leaves A C on
    // both sides. A C B differs, and there the overlaps change although no mark need have.
    if (keptBefore != keptAfter)
        return whole;
    return intersect(damage, whole);
}

} // namespace

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
    const int x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    // Touching or separate rectangles give the default one instead of a negative size, so empty
    // results compare equal.
    if (right <= x || bottom <= y)
        return {};
    return {x, y, right - x, bottom - y};
}

RetainedPicture::RetainedPicture(std::shared_ptr<CairoRenderer> renderer)
    : renderer_(std::move(renderer)) {}

void RetainedPicture::invalidate() {
    // The empty buffer is what makes the next update a full one: its size no longer matches width
    // * height.
    pixels_.clear();
    marks_.clear();
}

PixelRect RetainedPicture::update(View& content, const Color& background, double opacity, int width,
                                  int height) {
    // Reset first, so that the early returns below leave it false.
    outlineChanged_ = false;
    if (width <= 0 || height <= 0) {
        invalidate();
        return {};
    }
    // Layout comes before collect, whose boxes are taken from the frames; what layout itself moves
    // is thereby noticed too.
    content.layoutSubtreeIfNeeded();
    // The picture's user space as renderInto sets it: y up, the root's bounds at the origin.
    const AffineTransform toPixels{1, 0, 0, -1, 0, static_cast<double>(height)};
    nextMarks_.clear();
    collect(content, nullptr, -1, toPixels, content.layer().model().frame().origin, nextMarks_);
    const PixelRect whole{0, 0, width, height};
    // The width is compared beside the pixel count because 240 by 60 and 120 by 120 both hold
    // 14400 pixels.
    const bool full = pixels_.size() != static_cast<std::size_t>(width) * height ||
                      width != width_ || background != background_ || opacity != opacity_;
    const PixelRect region = full ? whole : difference(marks_, nextMarks_, whole, dirty_);
    // Marks and settings are stored before the early return, so the next update compares with this
    // call even if nothing gets redrawn. The swap leaves the old marks' storage for the next walk.
    marks_.swap(nextMarks_);
    width_ = width, height_ = height, background_ = background, opacity_ = opacity;
    if (full)
        pixels_.assign(static_cast<std::size_t>(width) * height, 0);
    if (region.empty())
        return {};

    std::vector<std::uint32_t>& drawn = drawn_;
    // The scratch picture is as large as the region, and its edges are the clip that the culling
    // and the shortcuts for rounded shapes go by.
    drawn.assign(static_cast<std::size_t>(region.width) * region.height, 0);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(drawn.data()), CAIRO_FORMAT_ARGB32, region.width,
        region.height, region.width * 4);
    cairo_t* cr = cairo_create(surface);
    // The region's top-left pixel goes to (0, 0). renderInto still gets the full height, so the
    // views keep their places in the whole picture.
    cairo_translate(cr, -region.x, -region.y);
    if (background.alpha > 0) {
        cairo_set_source_rgba(cr, background.red, background.green, background.blue,
                              background.alpha);
        cairo_paint(cr);
    }
    renderer_->renderInto(cr, content, 1, height, true);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    const double alpha = std::clamp(opacity, 0.0, 1.0);
    if (alpha < 1) {
        // Premultiplied: every channel scales with the opacity.
        const std::uint32_t a = static_cast<std::uint32_t>(std::lround(alpha * 256));
        // Opacity 0.5 gives a weight of 128 and turns 255 into 127; 0.999 rounds to 256 and
        // changes nothing. One factor, rounded down for all four channels, cannot lift a colour
        // above its alpha, as premultiplied pixels require.
        for (std::uint32_t& p : drawn) {
            std::uint32_t out = 0;
            for (int shift = 0; shift < 32; shift += 8)
                out |= ((((p >> shift) & 0xFF) * a) >> 8) << shift;
            p = out;
        }
    }
    bool same = true;
    for (int row = 0; row < region.height; ++row) {
        // Rows are `width` apart in the kept picture and region.width apart in the scratch one.
        // For the region {140, 20, 90, 20} in a picture 240 wide the first target is 20 * 240 +
        // 140 = 4940.
        std::uint32_t* target =
            pixels_.data() + static_cast<std::size_t>(region.y + row) * width + region.x;
        const std::uint32_t* source = drawn.data() + static_cast<std::size_t>(row) * region.width;
        for (int x = 0; x < region.width; ++x) {
            if (target[x] != source[x]) {
                same = false;
                outlineChanged_ |= (target[x] >> 24) != (source[x] >> 24);
            }
        }
        std::memcpy(target, source, static_cast<std::size_t>(region.width) * 4);
    }
    if (full) {
        // The buffer was zeroed before a full redraw, so the comparison above says nothing about
        // the earlier picture.
        outlineChanged_ = true;
        return region;
    }
    // A redraw that gave back the same pixels counts as no change. Otherwise the region is one box
    // around the damage and may hold unchanged pixels too.
    return same ? PixelRect{} : region;
}

} // namespace korvu::platform
