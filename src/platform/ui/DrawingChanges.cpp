#include "platform/ui/DrawingChanges.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvu::platform::DrawingChanges {

namespace {

struct Listeners {
    std::vector<std::pair<int, std::function<void()>>> all;
    int next = 0;
    int quiet = 0;
};

Listeners& listeners() {
    thread_local Listeners l;
    return l;
}

} // namespace

void note() {
    Listeners& l = listeners();
    if (l.quiet > 0)
        return;
    // By index: a listener may add or remove others.
    for (std::size_t i = 0; i < l.all.size(); ++i)
        if (l.all[i].second)
            l.all[i].second();
}

int observe(std::function<void()> changed) {
    Listeners& l = listeners();
    l.all.emplace_back(++l.next, std::move(changed));
    return l.next;
}

void remove(int id) {
    std::erase_if(listeners().all, [id](const auto& entry) { return entry.first == id; });
}

Quiet::Quiet() {
    ++listeners().quiet;
}

Quiet::~Quiet() {
    --listeners().quiet;
}

} // namespace korvu::platform::DrawingChanges
