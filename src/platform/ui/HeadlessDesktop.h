#pragma once

#include "platform/ui/Desktop.h"

#include <map>

namespace korvu::platform {

// A desktop of a machine without a display: no screens, the pointer at the origin, the cursor
// stack kept, motion allowed.
class HeadlessDesktop : public Desktop {
public:
    std::vector<Screen> screens() const override { return {}; }
    std::optional<Screen> mainScreen() const override { return std::nullopt; }
    int observeScreens(std::function<void()> changed) override;
    void removeScreensObserver(int id) override { observers_.erase(id); }
    Point pointerLocation() const override { return {}; }
    void pushCursor(Cursor cursor) override { cursors_.push_back(cursor); }
    void popCursor() override;
    bool reduceMotion() const override { return false; }

    // The cursors pushed and not popped, the last on top.
    const std::vector<Cursor>& cursorStack() const { return cursors_; }

protected:
    void notifyScreensChanged();

private:
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
    std::vector<Cursor> cursors_;
};

} // namespace korvu::platform
