#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvu::image {

class GreyCells;

// A rectangle of whole pixels; the origin is the picture's top-left corner.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    std::int64_t area() const { return std::int64_t{width} * height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }
    // The overlap of two rectangles; an empty rectangle when they do not meet.
    PixelRect intersection(const PixelRect& other) const;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// An opaque RGBA8 picture, rows stored top row first. Pixels are shared immutably: copies and
// crops share one buffer, so a frame can be handed between threads and cropped for free.
class Image {
public:
    Image() = default;

    // `pixels` holds width × height × 4 bytes, row after row; alpha is kept as given but every
    // operation here treats the picture as opaque. Throws std::invalid_argument on a size
    // mismatch or a non-positive size.
    static Image fromRGBA(int width, int height, std::vector<std::uint8_t> pixels);

    int width() const { return width_; }
    int height() const { return height_; }
    bool isEmpty() const { return width_ <= 0 || height_ <= 0; }
    PixelRect bounds() const { return {0, 0, width_, height_}; }

    // Bytes from one row's start to the next; rows are width × 4 bytes long.
    std::size_t stride() const { return stride_; }
    const std::uint8_t* row(int y) const { return data_.get() + offset_ + y * stride_; }
    Rgba pixel(int x, int y) const;

    // The part inside `rect`, clipped to the picture; none when nothing of it is inside.
    std::optional<Image> cropped(const PixelRect& rect) const;

    // The picture scaled to width × height by area averaging: each output pixel is the mean of
    // the source area it covers, partly covered pixels weighted by their share.
    Image resampled(int width, int height) const;
    // `resampled(width, height)` and `greyCellMeans(columns, rows, samplesPerAxis)` of this
    // picture in one pass, each sampled row taken while the scale has it at hand, so a large
    // frame is read from memory once.
    struct Resampled;
    Resampled resampledWithGreyCellMeans(int width, int height, int columns, int rows,
                                         int samplesPerAxis) const;

    // The fixed-weight grey value of a colour: (77 R + 150 G + 29 B) / 256, rounded.
    static std::uint8_t grey(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return static_cast<std::uint8_t>((77u * r + 150u * g + 29u * b + 128u) >> 8);
    }

    // The mean grey of each cell of a columns × rows grid laid over the picture, row by row
    // from the top row, each row from the left; each mean rounded to a whole grey level (0 to
    // 255), as drawing into a grey bitmap of that size gives. A cell's mean is taken over at
    // most `samplesPerAxis` evenly spread pixels along each axis, so the cost does not grow
    // with the picture; a cell of at most that many whole pixels each way is averaged exactly.
    static constexpr int defaultSamplesPerAxis = 8;
    std::vector<double> greyCellMeans(int columns, int rows,
                                      int samplesPerAxis = defaultSamplesPerAxis) const;

    // The pixels as one packed RGBA buffer (width × 4 bytes a row).
    std::vector<std::uint8_t> packedRGBA() const;

    // Whether both pictures have the same size and pixels.
    bool samePixels(const Image& other) const;

private:
    // A packed picture of its own buffer, left uninitialised for the caller to fill.
    static std::pair<Image, std::uint8_t*> unfilled(int width, int height);
    friend Image scaledFeeding(const Image& source, int width, int height, GreyCells& cells);

    std::shared_ptr<const std::uint8_t[]> data_;
    std::size_t offset_ = 0;
    std::size_t stride_ = 0;
    int width_ = 0;
    int height_ = 0;
};

struct Image::Resampled {
    Image picture;
    std::vector<double> means;
};

// A picture being drawn: fills of rectangles in one colour. `image()` hands the pixels over.
class Canvas {
public:
    // Throws std::invalid_argument for a non-positive size.
    Canvas(int width, int height, Rgba fill = {0, 0, 0, 255});

    int width() const { return width_; }
    int height() const { return height_; }
    // Fills the part of `rect` inside the canvas.
    void fill(const PixelRect& rect, Rgba colour);
    void set(int x, int y, Rgba colour);
    Image image() &&;

private:
    int width_;
    int height_;
    std::vector<std::uint8_t> pixels_;
};

} // namespace korvu::image
