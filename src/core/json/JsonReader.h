#pragma once

#include "core/Error.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::json {

// Domain and codes of decoding failures. Absent, null and wrong type are told apart so that
// callers can treat "no value" differently from "a broken document".
inline constexpr const char* errorDomain = "KorvuJSON";
enum class DecodeError : std::int64_t {
    keyNotFound = 1,   // the member is absent
    valueNotFound = 2, // the member is null where a value is required
    typeMismatch = 3,  // the member holds another type (or a fraction for an integer)
    dataCorrupted = 4, // the text is not JSON at all
};

// Bounds of outside documents (files, replies): what a decoder takes before it builds anything.
// The service's documents and the manifests nest a few levels and are kilobytes long; within
// these bounds a document decodes in a few milliseconds, so that no turn of the main loop waits
// long on one.
struct Limits {
    std::size_t maxBytes = std::size_t{256} << 10;
    int maxDepth = 32;
};

// Why `text` is out of `limits`, or none: longer than maxBytes, or nested deeper than maxDepth
// (strings are skipped, so brackets inside them do not count). One pass, no allocation.
std::optional<std::string> outOfBounds(std::string_view text, Limits limits = {});

// A JSON document from outside, within `limits`; a discarded value (is_discarded()) when the
// text is malformed or out of bounds. For decoders that look at the value, not at the error.
nlohmann::json parseOrDiscarded(std::string_view text, Limits limits = {});

// A strict, read-only view of one JSON value and the key path that led to it ("a.b[2].c").
// Required getters throw `korvu::Error` (domain `errorDomain`, code `DecodeError`) whose message
// names the key path; optional getters give nullopt for an absent or null member but still throw
// on a wrong type. Integers refuse fractions (15.5) and values outside int64; Booleans refuse
// numbers; strings refuse numbers. The viewed value must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const nlohmann::json& value, std::string path = {});
    // A reader of a temporary would dangle: parse into a variable first.
    JsonReader(nlohmann::json&& value, std::string path = {}) = delete;

    // Parses a whole document; throws `DecodeError::dataCorrupted` on malformed text, on text
    // longer than `limits.maxBytes` and on arrays and objects nested deeper than
    // `limits.maxDepth` (checked before anything is built). The error names where the text
    // broke, never the text itself.
    static nlohmann::json parse(std::string_view text, Limits limits = {});

    const nlohmann::json& value() const { return *value_; }
    const std::string& path() const { return path_; }

    // This value itself, strictly typed.
    bool isNull() const { return value_->is_null(); }
    bool isObject() const { return value_->is_object(); }
    std::string asString() const;
    std::int64_t asInteger() const;
    double asNumber() const;
    bool asBool() const;
    std::vector<JsonReader> asArray() const;
    void requireObject() const;

    // Members of an object (this value must be an object, or typeMismatch is thrown).
    bool contains(std::string_view key) const; // present, null included
    bool hasValue(std::string_view key) const; // present and not null
    std::vector<std::string> keys() const;

    JsonReader member(std::string_view key) const; // present and not null, any type
    std::optional<JsonReader> optionalMember(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::int64_t integer(std::string_view key) const;
    double number(std::string_view key) const;
    bool boolean(std::string_view key) const;
    JsonReader object(std::string_view key) const;
    std::vector<JsonReader> array(std::string_view key) const;

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<JsonReader> optionalObject(std::string_view key) const;
    std::optional<std::vector<JsonReader>> optionalArray(std::string_view key) const;

    // The error a caller throws for a value it refuses on its own rules (an unknown enum text).
    Error error(DecodeError code, const std::string& what) const;

private:
    std::string childPath(std::string_view key) const;
    const nlohmann::json* find(std::string_view key) const;

    const nlohmann::json* value_;
    std::string path_;
};

// Whether a JSON number is an integer that fits int64 (15.0 does, 15.5 and 1e30 do not).
std::optional<std::int64_t> exactInteger(const nlohmann::json& value);

} // namespace korvu::json
