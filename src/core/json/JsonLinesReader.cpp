#include "core/json/JsonLinesReader.h"

#include "core/files/Files.h"

namespace korvu::json {

std::vector<std::string_view> JsonLinesReader::completeLines(std::string_view data) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t lf = data.find('\n', start);
        if (lf == std::string_view::npos)
            break;
        lines.push_back(data.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

std::vector<nlohmann::json> JsonLinesReader::decode(std::string_view data) {
    std::vector<nlohmann::json> out;
    for (auto line : completeLines(data)) {
        auto value = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object())
            continue;
        out.push_back(std::move(value));
    }
    return out;
}

std::vector<nlohmann::json> JsonLinesReader::readFile(const std::filesystem::path& path) {
    return decode(Files::readRegularFile(path));
}

} // namespace korvu::json
