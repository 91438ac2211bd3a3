#pragma once

#include "platform/pasteboard/Pasteboard.h"

#include <map>
#include <mutex>
#include <set>

namespace korvu::platform {

// A pasteboard held in this process: the headless machine's clipboard (nothing outside this
// process sees it) and the tests' fake, which can refuse reads of some types and writes.
class InMemoryPasteboard final : public Pasteboard {
public:
    std::int64_t changeCount() const override;
    std::int64_t clearContents() override;
    bool writeItems(std::vector<Item> items) override;
    std::size_t itemCount() const override;
    std::vector<std::string> types(std::size_t item) const override;
    std::optional<Data> data(std::size_t item, std::string_view type) const override;

    // For tests: types listed but not readable, and writes that fail.
    void setUnreadable(std::set<std::string> types);
    void setWritesFail(bool fail);
    std::vector<Item> items() const;

private:
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::int64_t changeCount_ = 0;
    std::set<std::string, std::less<>> unreadable_;
    bool writesFail_ = false;
};

// The general pasteboard and the named ones, all in memory.
class InMemoryPasteboards final : public Pasteboards {
public:
    InMemoryPasteboards();
    std::shared_ptr<Pasteboard> general() override { return general_; }
    std::shared_ptr<Pasteboard> named(const std::string& name) override;
    void release(const std::string& name) override;

    const std::shared_ptr<InMemoryPasteboard>& generalBoard() const { return general_; }

private:
    std::mutex mutex_;
    std::shared_ptr<InMemoryPasteboard> general_;
    std::map<std::string, std::shared_ptr<InMemoryPasteboard>> named_;
};

} // namespace korvu::platform
