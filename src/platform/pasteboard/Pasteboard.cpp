#include "platform/pasteboard/Pasteboard.h"

namespace korvu::platform {

bool Pasteboard::setString(std::string_view text) {
    clearContents();
    Item item;
    item.types.emplace_back(std::string(plainText), Data(text.begin(), text.end()));
    return writeItems({std::move(item)});
}

std::optional<std::string> Pasteboard::string(std::size_t item, std::string_view type) const {
    std::optional<Data> bytes = data(item, type);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace korvu::platform
