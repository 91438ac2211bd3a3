/*
 * Turns attributed text into Pango layouts and answers both measuring and drawing from them. The
 * constructor loads a private font configuration into a font map and creates one context, which
 * every layout is built on. measure() and draw() both go through laidOut(), which finds the layout
 * in a small cache or has makeLayout() build it and metricsOf() read its size. Text that is
 * measured and then drawn with equal options is therefore laid out once. The cache changes inside
 * const methods and has no lock, so calls must stay on one thread.
 */
#include "platform/ui/PangoTextMeasurer.h"

#include "core/Error.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <cstdlib>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#ifndef KORVU_FONTS_CONF
#define KORVU_FONTS_CONF "data/fonts/fonts.conf"
#endif

namespace korvu::platform {

namespace {
// Used for a run whose font names no family; Pango tries the families in this order for each
// character.
constexpr const char* systemFamilies = "Noto Sans,Noto Sans Arabic,Noto Sans Symbols 2";

// The options are copied into the context, so they are destroyed here. This must run before the
// first layout is made, since layouts take these settings from the context.
void setFontOptions(PangoContext* context) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context, 72);
    // Fractional advances: rounded glyph positions would tie sizes to the drawing scale.
    pango_context_set_round_glyph_positions(context, FALSE);
}

// Pango colours are 16-bit. Values outside 0 to 1 are clamped first, so the cast cannot wrap
// round: 0.5 gives 32768 and 1.2 gives 65535.
guint16 channel(double v) {
    return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
}
} // namespace

std::string PangoTextMeasurer::defaultFontsConfig() {
    // A variable that is set but empty counts as not set.
    if (const char* path = std::getenv("KORVU_FONTS_CONF"); path && *path)
        return path;
    return KORVU_FONTS_CONF;
}

std::shared_ptr<PangoTextMeasurer> PangoTextMeasurer::shared() {
    // The static is built once, on the first call. If the constructor throws, nothing is stored,
    // and the next call tries again and can throw again.
    static std::shared_ptr<PangoTextMeasurer> measurer = std::make_shared<PangoTextMeasurer>();
    return measurer;
}

PangoTextMeasurer::PangoTextMeasurer(const std::string& fontsConfig) {
    FcConfig* config = FcConfigCreate();
    // FcTrue makes a missing file count as a failure. The destructor does not run when a
    // constructor throws, so each failing path has to destroy the configuration itself.
    if (!FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(fontsConfig.c_str()),
                              FcTrue) ||
        !FcConfigBuildFonts(config)) {
        FcConfigDestroy(config);
        throw Error("Korvu.Text", 1, "cannot load the font configuration " + fontsConfig);
    }
    // A configuration can load well and still lead to no font, so the count is checked here,
    // before any text is laid out with it.
    FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
    if (!fonts || fonts->nfont == 0) {
        FcConfigDestroy(config);
        throw Error("Korvu.Text", 2, "the font configuration " + fontsConfig + " finds no font");
    }
    // The FreeType kind of font map is asked for by name because the cast on the next line needs a
    // map based on fontconfig, which the platform's default may not be.
    fontMap_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap_), config);
    FcConfigDestroy(config); // the font map holds its own reference
    context_ = pango_font_map_create_context(fontMap_);
    setFontOptions(context_);
}

PangoTextMeasurer::~PangoTextMeasurer() {
    // The cache holds raw pointers, each owning one reference, so the vector's own destructor
    // would not release the layouts.
    for (Laid& l : cache_)
        g_object_unref(l.layout);
    g_object_unref(context_);
    g_object_unref(fontMap_);
}

// Builds a new layout, whose one reference passes to the caller. The runs are joined into a single
// text, and each run's style is laid over its own range of bytes. This relies on string() being
// the run texts joined in order with nothing between them.
PangoLayout* PangoTextMeasurer::makeLayout(const AttributedText& text,
                                           const TextOptions& options) const {
    PangoLayout* layout = pango_layout_new(context_);
    const std::string all = text.string();
    pango_layout_set_text(layout, all.data(), static_cast<int>(all.size()));
    pango_layout_set_auto_dir(layout, TRUE);

    PangoAttrList* attrs = pango_attr_list_new();
    // Attribute ranges count UTF-8 bytes, not characters, and the end is exclusive. The runs " "
    // and "Join" cover 0 to 1 and 1 to 5.
    guint start = 0;
    PangoFontDescription* first = nullptr;
    for (const TextRun& run : text.runs) {
        const guint end = start + static_cast<guint>(run.text.size());
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family(d, run.font.family.empty() ? systemFamilies
                                                                     : run.font.family.c_str());
        // An absolute size is in Pango units, 1024 to a unit, and is not scaled by the resolution:
        // size 12 becomes 12288.
        pango_font_description_set_absolute_size(d, run.font.size * PANGO_SCALE);
        pango_font_description_set_weight(d, static_cast<PangoWeight>(run.font.weight));
        const auto add = [&](PangoAttribute* a) {
            a->start_index = start;
            a->end_index = end;
            // The list takes ownership of the attribute, so it is not freed here.
            pango_attr_list_insert(attrs, a);
        };
        // The attribute keeps its own copy of the description, which leaves d free to be kept as
        // the first or released below.
        add(pango_attr_font_desc_new(d));
        add(pango_attr_foreground_new(channel(run.color.red), channel(run.color.green),
                                      channel(run.color.blue)));
        add(pango_attr_foreground_alpha_new(channel(run.color.alpha)));
        if (run.kerning != 0)
            add(pango_attr_letter_spacing_new(static_cast<int>(run.kerning * PANGO_SCALE)));
        if (run.font.monospacedDigits)
            add(pango_attr_font_features_new("tnum"));
        if (!first)
            first = d;
        else
            pango_font_description_free(d);
        start = end;
    }
    // The first run's face also sets the line height of an empty text.
    if (first) {
        pango_layout_set_font_description(layout, first);
        pango_font_description_free(first);
    }
    // The layout takes its own reference to the list, so the one held here is dropped.
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    if (options.lineSpacing > 0)
        pango_layout_set_spacing(layout, static_cast<int>(options.lineSpacing * PANGO_SCALE));
    // Rounding down keeps the layout from being wider than asked. With no width set, Pango neither
    // wraps nor ellipsizes, and the line break mode has no effect.
    if (options.width)
        pango_layout_set_width(layout, static_cast<int>(std::floor(*options.width * PANGO_SCALE)));
    switch (options.lineBreak) {
    case LineBreak::wordWrap:
        // Lines break between words, and inside a word only when it does not fit on a line by
        // itself.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (options.maxLines > 0) {
            // A negative height is a number of lines for each paragraph, where a positive one
            // would be a height in Pango units. It takes effect only with ellipsizing on, hence
            // the next call. A maxLines of 0 leaves the text unlimited.
            pango_layout_set_height(layout, -options.maxLines);
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        }
        break;
    case LineBreak::truncateTail:
        // With the height left at its default, ellipsizing holds each paragraph to one line, so no
        // wrap mode is needed.
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        break;
    case LineBreak::truncateMiddle:
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_MIDDLE);
        break;
    case LineBreak::clip:
        break;
    }
    switch (options.alignment) {
    case TextAlignment::natural:
    case TextAlignment::left:
        // For natural alignment, automatic direction stays on, and Pango then places right-to-left
        // paragraphs at the right.
        pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
        break;
    case TextAlignment::center:
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
        break;
    case TextAlignment::right:
        pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
        break;
    }
    // Auto direction mirrors left and right for right-to-left paragraphs: only the natural
    // alignment should follow the text.
    if (options.alignment == TextAlignment::left || options.alignment == TextAlignment::right)
        pango_layout_set_auto_dir(layout, FALSE);
    return layout;
}

TextMetrics PangoTextMeasurer::metricsOf(PangoLayout* layout) {
    PangoRectangle logical;
    // The logical rectangle is used, not the ink: it includes the line height and the spaces, so
    // it does not vary with the letters' shapes.
    pango_layout_get_extents(layout, nullptr, &logical);
    TextMetrics m;
    m.size = {static_cast<double>(logical.width) / PANGO_SCALE,
              static_cast<double>(logical.height) / PANGO_SCALE};
    m.lineCount = pango_layout_get_line_count(layout);
    m.truncated = pango_layout_is_ellipsized(layout);
    const char* s = pango_layout_get_text(layout);
    // The first strongly directional character decides. Text with none, such as "12:34", counts as
    // left to right.
    m.rightToLeft = pango_find_base_dir(s, -1) == PANGO_DIRECTION_RTL;
    return m;
}

// Entries are kept with the latest used first. The returned reference holds only until the next
// call, which may move or drop entries, so measure() copies the metrics out and draw() uses the
// layout at once.
const PangoTextMeasurer::Laid& PangoTextMeasurer::laidOut(const AttributedText& text,
                                                          const TextOptions& options) const {
    constexpr std::size_t kept = 32;
    auto hit = std::find_if(cache_.begin(), cache_.end(),
                            [&](const Laid& l) { return l.options == options && l.text == text; });
    if (hit == cache_.end()) {
        // Hits move to the front, so the last entry is the one unused for longest. Its layout must
        // be released before the entry goes.
        if (cache_.size() == kept) {
            g_object_unref(cache_.back().layout);
            cache_.pop_back();
        }
        PangoLayout* layout = makeLayout(text, options);
        // The reference from makeLayout() now belongs to the cache entry.
        cache_.insert(cache_.begin(), Laid{text, options, layout, metricsOf(layout)});
    } else if (hit != cache_.begin()) {
        // Moves the hit to the front and shifts those before it back by one: a, b, c, d with a hit
        // on c becomes c, a, b, d.
        std::rotate(cache_.begin(), hit, hit + 1);
    }
    return cache_.front();
}

TextMetrics PangoTextMeasurer::measure(const AttributedText& text,
                                       const TextOptions& options) const {
    return laidOut(text, options).metrics;
}

// Unhinted metrics and unrounded positions make the layout independent of the drawing
// transform, so one layout serves measuring and drawing at any scale.
void PangoTextMeasurer::draw(cairo_t* cr, const AttributedText& text,
                             const TextOptions& options) const {
    pango_cairo_show_layout(cr, laidOut(text, options).layout);
}

} // namespace korvu::platform
