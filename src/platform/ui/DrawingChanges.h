#pragma once

#include <functional>

namespace korvu::platform {

// Told whenever something a retained view tree draws may have changed: a view asked for
// display, a layer value or its animations changed, a view came, went, hid or moved. What shows
// trees on screen listens, so that it draws when told rather than looking again and again.
// Per thread (trees belong to the main thread); listeners run at once and should only take
// note. Changes told while `DrawingChanges::Quiet` is held reach nobody.
namespace DrawingChanges {

void note();
int observe(std::function<void()> changed);
void remove(int id);

// Held by the drawing itself: the layout it runs is drawn by the same pass.
class Quiet {
public:
    Quiet();
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

} // namespace DrawingChanges

} // namespace korvu::platform
