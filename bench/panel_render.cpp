// One frame of the bar's panel: about 420 × 56 points at scale 2 with a status label, three
// round buttons (each with a cross) and a waveform, laid out and rendered to a bitmap through the
// view tree, against Cairo and Pango drawing the same rounded shapes and text directly. Prints
// {"msPerFrame":…,"directMs":…,"ratio":…}: medians over several batches, run alternately.

#include "Median.h"
#include "bar/Palette.h"
#include "bar/PillButton.h"
#include "bar/WaveformView.h"
#include "core/async/ManualLoop.h"
#include "platform/ui/CairoRenderer.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/HeadlessDesktop.h"
#include "platform/ui/Label.h"
#include "platform/ui/Panel.h"
#include "platform/ui/StackView.h"

#include <algorithm>
#include <cairo.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fontconfig/fontconfig.h>
#include <numbers>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <string>
#include <vector>

using namespace korvu;
using namespace korvu::platform;
using korvu::bar::Palette;
using korvu::bar::PillButton;

using korvu::bench::median;

namespace {

// Layout is in points and only the rendering applies the scale, so each side fills 840 × 112
// pixels.
constexpr double scale = 2;
constexpr double panelWidth = 420, panelHeight = 56;
// Each side renders 9 × 200 = 1800 frames, numbered 0 to 1799 across the batches. The odd batch
// count gives the median a real middle value.
constexpr int frames = 200;
constexpr int batches = 9;

// The text changes with each frame number, so neither side can draw the same label twice running:
// frame 75 reads 01:15. The remainder keeps the minutes at two digits, and the 18 bytes of text
// fit the buffer.
std::string clock(int frame) {
    const int s = frame % 3600;
    char text[32];
    std::snprintf(text, sizeof text, "Recording · %02d:%02d", s / 60, s % 60);
    return text;
}

// The bar through the view tree.
struct TreeFrame {
    std::shared_ptr<Panel> panel = Panel::make();
    std::shared_ptr<View> card = std::make_shared<View>();
    std::shared_ptr<StackView> content = std::make_shared<StackView>();
    std::shared_ptr<Label> status = std::make_shared<Label>();
    std::shared_ptr<bar::WaveformView> wave = std::make_shared<bar::WaveformView>();
    CairoRenderer renderer;
    float level = 0;

    TreeFrame() {
        panel->setFrame(makeRect(0, 0, panelWidth, panelHeight));
        card->setFrame(makeRect(0, 0, panelWidth, panelHeight));
        card->layer().setBackgroundColor(Palette::deep);
        // Half the height, 28, turns both ends into semicircles.
        card->layer().setCornerRadius(panelHeight / 2);
        card->layer().setBorderColor(Color::white(1, 0.08));
        card->layer().setBorderWidth(1);
        card->layer().setMasksToBounds(true);
        panel->contentView()->addSubview(card);
        // DirectFrame::frame repeats these distances by hand: its text starts at x = 11 and 5
        // follows each item. Change both together or the two pictures drift apart.
        content->setSpacing(5);
        content->setEdgeInsets({3, 11, 3, 5});
        status->setFont(Font::system(11, Font::Weight::medium));
        status->setTextColor(Palette::text);
        wave->setColor(Palette::coral);
        // The lambda holds the address of this object, so a TreeFrame must stay where it was
        // built.
        wave->provider = [this] { return level; };
        content->addArrangedSubview(status);
        content->addArrangedSubview(wave);
        for (const char* symbol : {"xmark", "xmark", "xmark"})
            content->addArrangedSubview(
                std::make_shared<PillButton>(symbol, symbol, symbol, PillButton::Role::neutral));
        // The card's bounds have the panel's size only because its frame was set above.
        content->setFrame(card->bounds());
        card->addSubview(content);
    }

    Bitmap frame(int i) {
        status->setText(clock(i));
        // Swings between 0 and 1 about every 21 frames; DirectFrame uses the same formula. It is
        // set before tick() so that a provider call made there sees this frame's level.
        level = static_cast<float>(0.5 + 0.5 * std::sin(i * 0.3));
        wave->tick();
        return renderer.render(*panel->contentView(), scale);
    }
};

// The same picture straight through Cairo and Pango.
struct DirectFrame {
    PangoFontMap* fonts = nullptr;
    PangoContext* context = nullptr;
    PangoFontDescription* font = nullptr;
    // Bar heights carry over from frame to frame, so frames must be drawn in order to give the
    // same motion. 0.14 is the target at level 0.
    double heights[5] = {0.14, 0.14, 0.14, 0.14, 0.14};

    DirectFrame() {
        // A configuration of its own, loaded from KORVU_FONTS_CONF, keeps the process's default
        // Fontconfig setup out of the font choice.
        FcConfig* config = FcConfigCreate();
        FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(KORVU_FONTS_CONF), FcTrue);
        FcConfigBuildFonts(config);
        // The FreeType kind is asked for because the cast on the next line needs a
        // Fontconfig-based map.
        fonts = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fonts), config);
        // The font map holds its own reference by now, so the local one can go.
        FcConfigDestroy(config);
        context = pango_font_map_create_context(fonts);
        pango_cairo_context_set_resolution(context, 72);
        pango_context_set_round_glyph_positions(context, FALSE);
        // Pango reads the comma as a list of families and the last word as the weight, matching
        // the label's medium.
        font = pango_font_description_from_string("Noto Sans,Noto Sans Arabic Medium");
        // An absolute size is in Pango units, 1024 to one user unit, and does not depend on the
        // resolution set above.
        pango_font_description_set_absolute_size(font, 11 * PANGO_SCALE);
    }
    ~DirectFrame() {
        pango_font_description_free(font);
        g_object_unref(context);
        g_object_unref(fonts);
    }

    // Four quarter arcs run clockwise from the top right corner, and Cairo joins them with
    // straight edges. The radius may be at most half the shorter side: 26 × 26 with radius 13 is a
    // circle.
    static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
        const double pi = std::numbers::pi;
        // Without a new sub-path, Cairo would draw a line from any current point to the first arc.
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
        cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
        cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
        cairo_close_path(cr);
    }
    static void color(cairo_t* cr, const Color& c) {
        cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    }

    std::vector<std::uint32_t> frame(int i) {
        const int w = static_cast<int>(panelWidth * scale),
                  h = static_cast<int>(panelHeight * scale);
        // Cairo draws straight into this vector, one 32-bit value per pixel with a stride of 840 ×
        // 4 = 3360 bytes. Zero is transparent, which leaves the corners outside the card empty.
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h, 0);
        cairo_surface_t* surface = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(pixels.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        // Card with its border, clipped.
        rounded(cr, 0, 0, panelWidth, panelHeight, panelHeight / 2);
        color(cr, Palette::deep);
        // The path is kept because the clip below uses the same outline.
        cairo_fill_preserve(cr);
        cairo_save(cr);
        cairo_clip(cr);
        // Text, measured to place what follows.
        pango_cairo_update_context(cr, context);
        PangoLayout* layout = pango_layout_new(context);
        const std::string text = clock(i);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        pango_layout_set_font_description(layout, font);
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        // Rounds up to whole points: a logical width of 90000 units is 87.89, so 88.
        const double tw = std::ceil(double(logical.width) / PANGO_SCALE);
        const double th = std::ceil(double(logical.height) / PANGO_SCALE);
        // The left edge of the next item. With text 88 wide, the waveform starts at 104 and the
        // buttons at 133, 164 and 195.
        double x = 11;
        color(cr, Palette::text);
        cairo_move_to(cr, x, (panelHeight - th) / 2);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
        x += tw + 5;
        // Waveform: five rounded bars.
        const double level = 0.5 + 0.5 * std::sin(i * 0.3);
        for (int b = 0; b < 5; ++b) {
            // At level 1 the targets are 0.69, 0.79, 0.89, 0.99 and 1.0, the last capped from
            // 1.09.
            const double target = std::min(1.0, 0.14 + level * (0.55 + 0.1 * b));
            // Bars rise fast and fall slowly: from 0.14 towards 0.69 one step reaches 0.536, while
            // the way back from 0.69 goes only to 0.602.
            heights[b] += (target - heights[b]) * (target > heights[b] ? 0.72 : 0.16);
            // The floor of 3 equals the bar's width, so a quiet bar becomes a dot and the radius
            // of 1.5 still fits.
            const double len = std::max(3.0, heights[b] * 20);
            rounded(cr, x + b * 5.25, (panelHeight - len) / 2, 3, len, 1.5);
            color(cr, Palette::coral.withAlpha(0.7 + 0.3 * heights[b]));
            cairo_fill(cr);
        }
        // Five bars at a step of 5.25 span 4 × 5.25 + 3 = 24.
        x += 24 + 5;
        // Three round buttons with their icons.
        for (int b = 0; b < 3; ++b) {
            const double cx = x + 13, cy = panelHeight / 2;
            rounded(cr, x, cy - 13, 26, 26, 13);
            color(cr, Color::white(1, 0.08));
            cairo_fill(cr);
            color(cr, Color::white(1, 0.9));
            cairo_set_line_width(cr, 1.54);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_move_to(cr, cx - 4, cy - 4);
            cairo_line_to(cr, cx + 4, cy + 4);
            cairo_move_to(cr, cx - 4, cy + 4);
            cairo_line_to(cr, cx + 4, cy - 4);
            // Both lines go in one stroke, so the translucent colour is not blended twice where
            // they cross.
            cairo_stroke(cr);
            x += 26 + 5;
        }
        // Drops the card's clip before the border is drawn.
        cairo_restore(cr);
        // A line of width 1 is centred on its path, so the half-point inset puts its outer edge on
        // the card's edge.
        rounded(cr, 0.5, 0.5, panelWidth - 1, panelHeight - 1, panelHeight / 2 - 0.5);
        color(cr, Color::white(1, 0.08));
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        cairo_destroy(cr);
        // Drawing must reach the vector, and the surface must be gone, before the pixels are
        // handed to the caller.
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        return pixels;
    }
};

// Returns the mean over one batch. One pixel of each frame goes into a sum that is then tested, so
// the optimiser cannot treat the results as unused.
template <typename F> double msPerFrame(F&& frame, int offset) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < frames; ++i)
        sink += frame(offset + i);
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    if (sink == 42)
        std::fprintf(stderr, " ");
    return spent.count() / frames;
}

} // namespace

int main() {
    // Loop, executor and desktop are built before the views and, being destroyed in reverse order,
    // outlive them.
    ManualLoop loop;
    ScopedMainExecutor main{loop};
    ScopedDesktop desktop{std::make_shared<HeadlessDesktop>()};
    TreeFrame tree;
    DirectFrame direct;
    std::vector<double> treeMs, directMs;
    for (int b = 0; b < batches; ++b) {
        treeMs.push_back(msPerFrame([&](int i) { return tree.frame(i).pixels[0]; }, b * frames));
        // The same offset as the tree's batch gives both sides the same texts and levels, and
        // taking turns spreads changes in machine load over both.
        directMs.push_back(msPerFrame([&](int i) { return direct.frame(i)[0]; }, b * frames));
    }
    // A ratio above 1 means the view tree is slower than direct drawing.
    const double t = median(treeMs), d = median(directMs);
    std::printf("{\"msPerFrame\":%.3f,\"directMs\":%.3f,\"ratio\":%.2f}\n", t, d, t / d);
    return 0;
}
