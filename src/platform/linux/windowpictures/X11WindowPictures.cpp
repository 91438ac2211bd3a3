/*
 * Lists window ids and takes window pictures without blocking the caller. Each request goes to a
 * blocking worker with its own shared reference to the port it uses, so it can finish even if this
 * object is gone by then. The result is posted back to the caller's main executor, and a
 * std::exception on the way becomes an empty optional, so the completion is still called.
 */
#include "platform/linux/windowpictures/X11WindowPictures.h"

#include "core/async/Executor.h"
#include "core/async/ThreadPool.h"
#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/screenshot/X11Screenshotter.h"
#include "platform/linux/windows/X11OnScreenWindows.h"

namespace korvu::platform {

std::shared_ptr<X11WindowPictures> X11WindowPictures::open(const std::string& display) {
    return over(XcbConnection::open(display));
}

std::shared_ptr<X11WindowPictures>
X11WindowPictures::over(std::shared_ptr<XcbConnection> connection) {
    if (!connection)
        return nullptr;
    // Both ports work over the same connection and share its ownership.
    return std::make_shared<X11WindowPictures>(std::make_shared<X11OnScreenWindows>(connection),
                                               std::make_shared<X11Screenshotter>(connection));
}

X11WindowPictures::X11WindowPictures(std::shared_ptr<X11OnScreenWindows> windows,
                                     std::shared_ptr<X11Screenshotter> screenshots)
    : windows_(std::move(windows)), screenshots_(std::move(screenshots)) {}

bool X11WindowPictures::isPermitted() const {
    return X11Screenshotter::permitted();
}

void X11WindowPictures::listWindows(WindowsDone done) {
    // Looked up on the calling thread, not on the worker, so the completion returns to the
    // executor of the call. The job keeps a reference, so the executor must outlive it.
    Executor& main = mainExecutor();
    ThreadPool::blockingWorkers().post([windows = windows_, done = std::move(done), &main] {
        // No value means not permitted or not readable; an empty list means that no window is on
        // screen.
        std::optional<std::vector<std::uint32_t>> ids;
        try {
            if (X11Screenshotter::permitted()) {
                ids.emplace();
                for (const OnScreenWindow& window : windows->read())
                    ids->push_back(window.id);
            }
        } catch (const std::exception&) {
            ids.reset(); // the list could not be read
        }
        main.post([done, ids = std::move(ids)] { done(ids); });
    });
}

void X11WindowPictures::capture(std::uint32_t windowId, int width, int height, PictureDone done) {
    Executor& main = mainExecutor();
    ThreadPool::blockingWorkers().post([screenshots = screenshots_, windowId, width, height,
                                        done = std::move(done), &main] {
        std::optional<image::Image> picture;
        // A width or height of zero or less skips the capture, and the completion gets no picture.
        if (width > 0 && height > 0) {
            try {
                ScreenshotConfiguration configuration;
                configuration.width = width;
                configuration.height = height;
                configuration.showsCursor = false;
                // Stretched, so a point of the picture maps linearly to the window's.
                configuration.scalesToFit = false;
                picture = screenshots->take({ContentFilter::Kind::window, windowId}, configuration);
            } catch (const std::exception&) {
                picture.reset(); // gone, off screen or refused
            }
        }
        main.post([done, picture = std::move(picture)] { done(picture); });
    });
}

} // namespace korvu::platform
