/*
 * Reads pixels as 32-bit ARGB with premultiplied alpha, either one at a time as a Color with
 * straight alpha or all together as a PNG file written by cairo.
 */
#include "platform/ui/Bitmap.h"

#include "core/Error.h"

#include <cairo.h>

namespace korvu::platform {

Color Bitmap::color(int x, int y) const {
    const std::uint32_t p = argb(x, y);
    const double a = ((p >> 24) & 0xFF) / 255.0;
    if (a == 0)
        return Color::clear();
    // Divides the alpha back out, which is why zero alpha has returned already. For 0x80400000
    // alpha is 128/255 and red is 64/255 divided by that, 0.5.
    const auto c = [&](int shift) { return ((p >> shift) & 0xFF) / 255.0 / a; };
    return {c(16), c(8), c(0), a};
}

void Bitmap::writePng(const std::string& path) const {
    if (empty())
        throw Error("Korvu.Picture", 1, "an empty picture has no PNG");
    // Cairo sets the row length, which may exceed width * 4, so the rows are copied one by one.
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    std::vector<unsigned char> rows(static_cast<std::size_t>(stride) * height);
    for (int y = 0; y < height; ++y)
        std::copy_n(reinterpret_cast<const unsigned char*>(&pixels[std::size_t(y) * width]),
                    std::size_t(width) * 4, &rows[std::size_t(y) * stride]);
    // The surface borrows `rows` without copying, so the vector has to outlive it.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(rows.data(), CAIRO_FORMAT_ARGB32,
                                                                   width, height, stride);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    // Destroyed before the status is checked, so a failed write does not leak the surface.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        throw Error("Korvu.Picture", 2,
                    "cannot write " + path + ": " + cairo_status_to_string(status));
}

} // namespace korvu::platform
