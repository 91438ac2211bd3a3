#include "platform/ui/DrawingChanges.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvu::platform::DrawingChanges {

namespace {

// Trivially destructible, so still readable while and after the thread's other objects go:
// a desktop kept until the process exits removes its listener after the list is gone.
thread_local bool listenersGone = false;

struct Listeners {
    std::vector<std::pair<int, std::function<void()>>> all;
    int next = 0;
    int quiet = 0;

    ~Listeners() { listenersGone = true; }
};

// None once the thread's list is destroyed.
Listeners* listeners() {
    if (listenersGone)
        return nullptr;
    thread_local Listeners l;
    return &l;
}

} // namespace

void note() {
    Listeners* l = listeners();
    if (!l || l->quiet > 0)
        return;
    // By index: a listener may add or remove others.
    for (std::size_t i = 0; i < l->all.size(); ++i)
        if (l->all[i].second)
            l->all[i].second();
}

int observe(std::function<void()> changed) {
    Listeners* l = listeners();
    if (!l)
        return 0;
    l->all.emplace_back(++l->next, std::move(changed));
    return l->next;
}

void remove(int id) {
    if (Listeners* l = listeners())
        std::erase_if(l->all, [id](const auto& entry) { return entry.first == id; });
}

Quiet::Quiet() {
    if (Listeners* l = listeners())
        ++l->quiet;
}

Quiet::~Quiet() {
    if (Listeners* l = listeners())
        --l->quiet;
}

} // namespace korvu::platform::DrawingChanges
