/*
 * Puts a recording step in front of each state-changing call of a headless window: the call's word
 * goes into a public list, then the base class does the work, so geometry, visibility and views
 * come out as they would without the recording. Queries such as hitTest and contentSize are
 * inherited as they are and leave no entry.
 */
#pragma once

#include "platform/window/HeadlessWindow.h"

#include <string>
#include <vector>

namespace korvu::platform {

// A headless window that also records the order of what it was asked, one word a call
// ("style", "title", "size", "minimumSize", "center", "background", "releasedWhenClosed",
// "subview", "front", "close", "zoom", "drag").
class FakeWindow final : public HeadlessWindow {
public:
    // Oldest call first. Nothing here empties it, and arguments are not kept; the inherited
    // getters show their effect.
    std::vector<std::string> calls;

    // The comma operator finishes its left side first, so the word is listed before the base class
    // acts.
    void setStyle(WindowStyle s) override { record("style"), HeadlessWindow::setStyle(s); }
    void setTitle(std::string t) override { record("title"), HeadlessWindow::setTitle(t); }
    void setContentSize(Size s) override { record("size"), HeadlessWindow::setContentSize(s); }
    void setMinimumSize(Size s) override {
        record("minimumSize"), HeadlessWindow::setMinimumSize(s);
    }
    void center() override { record("center"), HeadlessWindow::center(); }
    void setBackgroundColor(Color c) override {
        record("background"), HeadlessWindow::setBackgroundColor(c);
    }
    void setReleasedWhenClosed(bool r) override {
        record("releasedWhenClosed"), HeadlessWindow::setReleasedWhenClosed(r);
    }
    void addSubview(std::shared_ptr<View> v, Anchors a) override {
        record("subview"), HeadlessWindow::addSubview(std::move(v), a);
    }
    void makeKeyAndOrderFront() override {
        record("front"), HeadlessWindow::makeKeyAndOrderFront();
    }
    void close() override { record("close"), HeadlessWindow::close(); }
    void zoom() override { record("zoom"), HeadlessWindow::zoom(); }
    void performDrag(const PointerEvent& e) override {
        record("drag"), HeadlessWindow::performDrag(e);
    }

private:
    void record(const char* call) { calls.emplace_back(call); }
};

} // namespace korvu::platform
