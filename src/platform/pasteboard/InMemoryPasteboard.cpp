/*
 * Holds clipboard items in a vector and named boards in a map, with one mutex per board and
 * another for the map. Reads hand out copies, so a result stays valid after the lock is released
 * and the contents change. Clearing and writing lock separately, so another thread can get in
 * between the two, and replacing the contents that way moves the change count by two.
 */
#include "platform/pasteboard/InMemoryPasteboard.h"

namespace korvu::platform {

std::int64_t InMemoryPasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

std::int64_t InMemoryPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    items_.clear();
    return ++changeCount_;
}

bool InMemoryPasteboard::writeItems(std::vector<Item> items) {
    std::lock_guard lock(mutex_);
    // Refused before anything is touched: the items and the change count stay as they were.
    if (writesFail_)
        return false;
    for (Item& item : items)
        items_.push_back(std::move(item));
    // One step for the whole batch, however many items it has; an empty batch moves the count too.
    ++changeCount_;
    return true;
}

std::size_t InMemoryPasteboard::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::vector<std::string> InMemoryPasteboard::types(std::size_t item) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // An index past the end gives an empty list. Unreadable types are still listed here, though
    // data() refuses them.
    if (item < items_.size())
        for (const auto& [type, bytes] : items_[item].types)
            out.push_back(type);
    return out;
}

std::optional<Pasteboard::Data> InMemoryPasteboard::data(std::size_t item,
                                                         std::string_view type) const {
    std::lock_guard lock(mutex_);
    if (item >= items_.size() || unreadable_.contains(type))
        return std::nullopt;
    // When an item holds the same type twice, the first entry wins.
    for (const auto& [t, bytes] : items_[item].types)
        if (t == type)
            return bytes;
    return std::nullopt;
}

void InMemoryPasteboard::setUnreadable(std::set<std::string> types) {
    std::lock_guard lock(mutex_);
    // Copied as a range because the member's transparent comparator makes it a different set type;
    // that comparator lets data() look up a string_view directly.
    unreadable_ = {types.begin(), types.end()};
}

void InMemoryPasteboard::setWritesFail(bool fail) {
    std::lock_guard lock(mutex_);
    writesFail_ = fail;
}

std::vector<Pasteboard::Item> InMemoryPasteboard::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

InMemoryPasteboards::InMemoryPasteboards() : general_(std::make_shared<InMemoryPasteboard>()) {}

std::shared_ptr<Pasteboard> InMemoryPasteboards::named(const std::string& name) {
    std::lock_guard lock(mutex_);
    // An unknown name gets a null entry here, which the check below fills with a new board.
    auto& board = named_[name];
    if (!board)
        board = std::make_shared<InMemoryPasteboard>();
    return board;
}

void InMemoryPasteboards::release(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto found = named_.find(name);
    if (found == named_.end())
        return;
    // Callers may still hold this board, so it is emptied before the map lets go of it. A later
    // named() with the same name makes a new one.
    found->second->clearContents();
    named_.erase(found);
}

} // namespace korvu::platform
