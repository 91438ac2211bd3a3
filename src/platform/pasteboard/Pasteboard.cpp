/*
 * Builds string access and the default bounded reads on top of the virtual reads and writes that
 * each pasteboard supplies.
 */
#include "platform/pasteboard/Pasteboard.h"

namespace korvu::platform {

bool Pasteboard::setString(std::string_view text) {
    // writeItems() appends, so clearing first is what makes the text the only item. When the write
    // then fails, the old contents are already gone.
    clearContents();
    Item item;
    item.types.emplace_back(std::string(plainText), Data(text.begin(), text.end()));
    return writeItems({std::move(item)});
}

std::vector<std::string> Pasteboard::typesWithin(std::size_t item, const ReadBounds&) const {
    return types(item);
}

std::optional<Pasteboard::Data> Pasteboard::dataWithin(std::size_t item, std::string_view type,
                                                       const ReadBounds& bounds) const {
    // This default reads the data whole and compares its size afterwards; exactly `bounds.bytes`
    // still passes, and the deadline is not consulted.
    std::optional<Data> bytes = data(item, type);
    if (bytes && bytes->size() > bounds.bytes)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> Pasteboard::string(std::size_t item, std::string_view type) const {
    std::optional<Data> bytes = data(item, type);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace korvu::platform
