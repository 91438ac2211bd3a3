#pragma once

#include "platform/ui/TextMeasurer.h"

#include <memory>
#include <string>
#include <vector>

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _cairo cairo_t;

namespace korvu::platform {

// Text through Pango with the interface's own font configuration (only the pinned Noto faces),
// at 72 dots per inch so a point is a unit, with unhinted metrics so sizes do not depend on the
// drawing scale. Arabic is shaped and runs right to left. Main thread only.
class PangoTextMeasurer final : public TextMeasurer {
public:
    // Loads the font configuration at `fontsConfig`; throws korvu::Error when it cannot.
    explicit PangoTextMeasurer(const std::string& fontsConfig = defaultFontsConfig());
    ~PangoTextMeasurer() override;
    PangoTextMeasurer(const PangoTextMeasurer&) = delete;
    PangoTextMeasurer& operator=(const PangoTextMeasurer&) = delete;

    // $KORVU_FONTS_CONF, else the project's file.
    static std::string defaultFontsConfig();
    // One measurer for the process, made on first use.
    static std::shared_ptr<PangoTextMeasurer> shared();

    TextMetrics measure(const AttributedText& text, const TextOptions& options) const override;

    // Draws `text` laid out by `options` with its top-left corner at the current point of `cr`,
    // whose user space must run y downwards.
    void draw(cairo_t* cr, const AttributedText& text, const TextOptions& options) const;

private:
    struct Laid {
        AttributedText text;
        TextOptions options;
        PangoLayout* layout = nullptr;
        TextMetrics metrics;
    };
    // The layout of `text` by `options`, from the cache of the latest few (the same text is
    // usually measured, then drawn, frame after frame).
    const Laid& laidOut(const AttributedText& text, const TextOptions& options) const;
    PangoLayout* makeLayout(const AttributedText& text, const TextOptions& options) const;
    static TextMetrics metricsOf(PangoLayout* layout);

    PangoFontMap* fontMap_ = nullptr;
    PangoContext* context_ = nullptr;
    mutable std::vector<Laid> cache_;
};

} // namespace korvu::platform
