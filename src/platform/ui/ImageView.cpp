/*
 * Holds a shared picture, offers its size in points as the view's own size and stretches it over
 * the bounds; a null or empty picture gives no size and draws nothing.
 */
#include "platform/ui/ImageView.h"

#include "platform/ui/Canvas.h"

namespace korvu::platform {

void ImageView::setImage(std::shared_ptr<const Bitmap> image) {
    image_ = std::move(image);
    invalidateIntrinsicContentSize();
    setNeedsDisplay();
}

std::optional<Size> ImageView::intrinsicContentSize() const {
    if (!image_ || image_->empty())
        return std::nullopt;
    return image_->pointSize();
}

void ImageView::draw(Canvas& canvas) {
    if (image_ && !image_->empty())
        canvas.drawBitmap(*image_, bounds());
}

} // namespace korvu::platform
