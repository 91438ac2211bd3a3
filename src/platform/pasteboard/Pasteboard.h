#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvu::platform {

// A clipboard: a list of items, each holding data in one or more types, and a change count
// that moves with every change of the contents, whoever makes it.
class Pasteboard {
public:
    using Data = std::vector<std::uint8_t>;
    // One item: its data per type, in the order the types were given.
    struct Item {
        std::vector<std::pair<std::string, Data>> types;
        bool operator==(const Item&) const = default;
    };

    // Bounds on one reading of contents another program may hold: when it must have ended and
    // how many bytes it may bring in.
    struct ReadBounds {
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::time_point::max();
        std::size_t bytes = std::numeric_limits<std::size_t>::max();
    };

    // The types dictation reads and writes.
    static constexpr std::string_view plainText = "text/plain;charset=utf-8";
    static constexpr std::string_view html = "text/html";
    static constexpr std::string_view fileURL = "text/uri-list";

    virtual ~Pasteboard() = default;

    virtual std::int64_t changeCount() const = 0;
    // Empties it; the change count moves. Gives the new change count.
    virtual std::int64_t clearContents() = 0;
    // Adds the items after those it holds, in one change; false when they cannot be written.
    virtual bool writeItems(std::vector<Item> items) = 0;
    virtual std::size_t itemCount() const = 0;
    // The types an item lists, none for an item that does not exist.
    virtual std::vector<std::string> types(std::size_t item) const = 0;
    // An item's data for a type; none when it cannot be read.
    virtual std::optional<Data> data(std::size_t item, std::string_view type) const = 0;
    // The same within bounds: what is not there by the deadline, or is larger, cannot be read.
    virtual std::vector<std::string> typesWithin(std::size_t item, const ReadBounds& bounds) const;
    virtual std::optional<Data> dataWithin(std::size_t item, std::string_view type,
                                           const ReadBounds& bounds) const;

    // Clears it and writes `text` as one plain-text item.
    bool setString(std::string_view text);
    // The first item's text of `type` (plain text by default); none without one.
    std::optional<std::string> string(std::size_t item = 0,
                                      std::string_view type = plainText) const;
};

// The general pasteboard and named private ones.
class Pasteboards {
public:
    virtual ~Pasteboards() = default;
    virtual std::shared_ptr<Pasteboard> general() = 0;
    // The pasteboard of that name, made at first use; the same one until it is released.
    virtual std::shared_ptr<Pasteboard> named(const std::string& name) = 0;
    // Drops a named pasteboard's contents for everyone.
    virtual void release(const std::string& name) = 0;
};

} // namespace korvu::platform
