#include "platform/ui/CairoRenderer.h"

#include "platform/ui/Canvas.h"
#include "platform/window/View.h"

#include <cairo.h>
#include <cmath>
#include <numbers>

namespace korvu::platform {

namespace {

void roundedRectPath(cairo_t* cr, const Rect& r, double radius) {
    radius = std::max(0.0, std::min(radius, std::min(r.width(), r.height()) / 2));
    if (radius == 0) {
        cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
        return;
    }
    const double pi = std::numbers::pi;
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

cairo_matrix_t matrixOf(const AffineTransform& t) {
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    return m;
}

// A canvas over a Cairo context whose user space is points with y up.
class CairoCanvas final : public Canvas {
public:
    CairoCanvas(cairo_t* cr, const PangoTextMeasurer& text) : cr_(cr), text_(text) {}

    void save() override { cairo_save(cr_); }
    void restore() override { cairo_restore(cr_); }
    void concat(const AffineTransform& t) override {
        const cairo_matrix_t m = matrixOf(t);
        cairo_transform(cr_, &m);
    }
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
        cairo_translate(cr_, rect.minX(), rect.maxY());
        cairo_scale(cr_, 1, -1);
        cairo_move_to(cr_, 0, 0);
        text_.draw(cr_, text, o);
        cairo_restore(cr_);
    }
    void drawBitmap(const Bitmap& bitmap, const Rect& rect) override {
        if (bitmap.empty() || rect.isEmpty())
            return;
        cairo_surface_t* image = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(bitmap.pixels.data())),
            CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height, bitmap.width * 4);
        cairo_save(cr_);
        cairo_translate(cr_, rect.minX(), rect.maxY());
        cairo_scale(cr_, rect.width() / bitmap.width, -rect.height() / bitmap.height);
        cairo_set_source_surface(cr_, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint(cr_);
        cairo_restore(cr_);
        cairo_surface_destroy(image);
    }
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
};

// Draws `view` in its superview's coordinates; `offset` moves the root to the origin.
void drawView(CairoCanvas& canvas, View& view, Point offset) {
    if (view.isHidden())
        return;
    const Layer& layer = view.layer();
    const LayerState shown = layer.hasAnimations() ? layer.presentation() : layer.model();
    if (shown.opacity <= 0)
        return;
    const Rect bounds = shown.bounds;
    canvas.save();
    AffineTransform place =
        AffineTransform::translation(shown.position.x - offset.x, shown.position.y - offset.y);
    if (!shown.transform.isIdentity())
        place = place.concat(shown.transform);
    place = place.concat(AffineTransform::translation(-bounds.width() * shown.anchorPoint.x,
                                                      -bounds.height() * shown.anchorPoint.y));
    canvas.concat(place);
    const bool group = shown.opacity < 1;
    if (group)
        canvas.beginGroup();
    const Rect local{{}, bounds.size};
    if (shown.backgroundColor)
        canvas.fillRoundedRect(local, shown.cornerRadius, *shown.backgroundColor);
    view.draw(canvas);
    // Masking clips the subviews; a view's own drawing keeps to its bounds by itself, which
    // spares a clip mask per button.
    if (!view.subviews().empty()) {
        canvas.save();
        if (shown.masksToBounds)
            canvas.clipRoundedRect(local, shown.cornerRadius);
        for (const auto& child : view.subviews())
            drawView(canvas, *child, {});
        canvas.restore();
    }
    if (shown.borderColor && shown.borderWidth > 0)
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

void CairoRenderer::renderInto(cairo_t* cr, View& view, double scale, double heightInPoints) {
    view.layoutSubtreeIfNeeded();
    cairo_save(cr);
    cairo_translate(cr, 0, heightInPoints * scale);
    cairo_scale(cr, scale, -scale);
    CairoCanvas canvas(cr, *text_);
    // The root sits at the origin whatever its frame in a superview.
    const LayerState& m = view.layer().model();
    drawView(canvas, view, m.frame().origin);
    cairo_restore(cr);
}

Bitmap CairoRenderer::render(View& view, double scale) {
    const Size size = view.bounds().size;
    const int w = static_cast<int>(std::ceil(size.width * scale - 1e-9));
    const int h = static_cast<int>(std::ceil(size.height * scale - 1e-9));
    if (w <= 0 || h <= 0)
        return {};
    Bitmap bitmap(w, h, scale);
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(bitmap.pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
    cairo_t* cr = cairo_create(surface);
    renderInto(cr, view, scale, h / scale);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return bitmap;
}

} // namespace korvu::platform
