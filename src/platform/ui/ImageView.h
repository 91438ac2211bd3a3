#pragma once

#include "platform/ui/Bitmap.h"
#include "platform/window/View.h"

#include <memory>

namespace korvu::platform {

// Shows a picture stretched to its bounds, each axis on its own.
class ImageView : public View {
public:
    ImageView() { setAccessibilityRole("image"); }

    const std::shared_ptr<const Bitmap>& image() const { return image_; }
    void setImage(std::shared_ptr<const Bitmap> image);

    // The picture's size in points.
    std::optional<Size> intrinsicContentSize() const override;
    void draw(Canvas& canvas) override;

private:
    std::shared_ptr<const Bitmap> image_;
};

} // namespace korvu::platform
