/*
 * Checks the bounds of JSON text, parses it, and reads typed values out of the result with errors
 * that name the key path. Text passes outOfBounds first and only then reaches the parser, through
 * parseOrDiscarded for callers that test the value or JsonReader::parse for those that want an
 * exception. A JsonReader points at one value; its member and array getters hand out further
 * readers with longer paths, and the `as` getters check the type and extract. Required getters go
 * through `required`, optional ones through optionalMember, and both end in the same checks.
 */
#include "core/json/JsonReader.h"

#include <cmath>
#include <limits>

namespace korvu::json {

namespace {

// Names the kind of value for error messages without showing the value itself. Signed and unsigned
// integers share a name, because the difference is only one of storage.
const char* typeName(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a Boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a number";
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    // Covers the library's remaining kinds, binary and discarded.
    default:
        return "an unsupported value";
    }
}

} // namespace

std::optional<std::int64_t> exactInteger(const nlohmann::json& value) {
    // is_number_integer() is also true for unsigned values, so they are excluded here and get
    // their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // An unsigned value may be as large as 2^64 - 1, and the upper half of that range does not
        // fit.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // The range is checked before the cast, since casting a double that does not fit is
        // undefined behaviour. 15.0 gives 15, 15.5 fails the trunc comparison, and exactly -2^63
        // is still accepted.
        double d = value.get<double>();
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

JsonReader::JsonReader(const nlohmann::json& value, std::string path)
    : value_(&value), path_(std::move(path)) {}

std::optional<std::string> outOfBounds(std::string_view text, Limits limits) {
    if (text.size() > limits.maxBytes)
        return "longer than " + std::to_string(limits.maxBytes) + " bytes";
    // Counts open brackets only: {"a":[1]} reaches 2, so it passes with maxDepth 2 and is refused
    // at the '[' with maxDepth 1. Whether brackets match in kind or number is left to the parser.
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Without following strings, a text such as "[[[" would count as nesting. Escapes matter
        // too: in "\"[" the first inner quote does not end the string, so the bracket after it is
        // still text.
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limits.maxDepth)
                return "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

nlohmann::json parseOrDiscarded(std::string_view text, Limits limits) {
    // The check must come before parsing, so that oversized or deeply nested text is refused
    // before any value is built. The result looks the same as for malformed text.
    if (outOfBounds(text, limits))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

nlohmann::json JsonReader::parse(std::string_view text, Limits limits) {
    // The reason added here names only the limit that was passed, so the message still carries
    // none of the text.
    if (std::optional<std::string> problem = outOfBounds(text, limits))
        throw Error(errorDomain, static_cast<std::int64_t>(DecodeError::dataCorrupted),
                    "the data is not valid JSON: " + *problem);
    // parse_error derives from the library's general exception, so its handler has to come first
    // to keep the byte position. The second handler has only the numeric id to report.
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Its own message quotes the text read last: only the place is kept.
        throw Error(errorDomain, static_cast<std::int64_t>(DecodeError::dataCorrupted),
                    "the data is not valid JSON: it breaks at byte " + std::to_string(e.byte));
    } catch (const nlohmann::json::exception& e) {
        throw Error(errorDomain, static_cast<std::int64_t>(DecodeError::dataCorrupted),
                    "the data is not valid JSON (error " + std::to_string(e.id) + ")");
    }
}

// Builds the error without throwing it; callers write `throw`. A reader with an empty path is
// shown as <root>.
Error JsonReader::error(DecodeError code, const std::string& what) const {
    return Error(errorDomain, static_cast<std::int64_t>(code),
                 (path_.empty() ? std::string("<root>") : path_) + ": " + what);
}

// Under path "a" the key "b" gives "a.b"; at the root it is "b" with no leading dot.
std::string JsonReader::childPath(std::string_view key) const {
    if (path_.empty())
        return std::string(key);
    return path_ + "." + std::string(key);
}

void JsonReader::requireObject() const {
    if (!value_->is_object()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected an object, found ") + typeName(*value_));
    }
}

// A null pointer means the key is absent; a member holding JSON null gives a valid pointer to that
// null. The pointer leads into the viewed document, so nothing is copied. Throws typeMismatch when
// this value is no object.
const nlohmann::json* JsonReader::find(std::string_view key) const {
    requireObject();
    auto it = value_->find(key);
    if (it == value_->end())
        return nullptr;
    return &*it;
}

std::string JsonReader::asString() const {
    // Null is tested before the type, here and in the getters below; otherwise it would be
    // reported as a typeMismatch rather than valueNotFound.
    if (value_->is_null())
        throw error(DecodeError::valueNotFound, "expected a string, found null");
    if (!value_->is_string()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected a string, found ") + typeName(*value_));
    }
    return value_->get<std::string>();
}

std::int64_t JsonReader::asInteger() const {
    if (value_->is_null()) {
        throw error(DecodeError::valueNotFound, "expected an integer, found null");
    }
    if (!value_->is_number()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected an integer, found ") + typeName(*value_));
    }
    // Accepts a float with a whole value, so 15.0 reads as 15. Fractions and numbers beyond int64
    // come back empty.
    auto v = exactInteger(*value_);
    if (!v) {
        // The value itself is outside text: it is not repeated in the message.
        throw error(DecodeError::typeMismatch,
                    "expected an integer, found a number that is not one in 64 bits");
    }
    return *v;
}

// Integers are accepted as well and converted; beyond 2^53 a double cannot hold each one exactly.
double JsonReader::asNumber() const {
    if (value_->is_null())
        throw error(DecodeError::valueNotFound, "expected a number, found null");
    if (!value_->is_number()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected a number, found ") + typeName(*value_));
    }
    return value_->get<double>();
}

bool JsonReader::asBool() const {
    if (value_->is_null()) {
        throw error(DecodeError::valueNotFound, "expected a Boolean, found null");
    }
    if (!value_->is_boolean()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected a Boolean, found ") + typeName(*value_));
    }
    return value_->get<bool>();
}

// Element readers get an index in their path, such as "list[0]", or "[0]" at the root. Elements
// are not checked here: a null one is included and fails only when a typed getter reads it.
std::vector<JsonReader> JsonReader::asArray() const {
    if (value_->is_null())
        throw error(DecodeError::valueNotFound, "expected an array, found null");
    if (!value_->is_array()) {
        throw error(DecodeError::typeMismatch,
                    std::string("expected an array, found ") + typeName(*value_));
    }
    std::vector<JsonReader> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) {
        out.emplace_back((*value_)[i], path_ + "[" + std::to_string(i) + "]");
    }
    return out;
}

bool JsonReader::contains(std::string_view key) const {
    return find(key) != nullptr;
}

// Tells a usable member from one that is absent or null; like contains, it throws when this value
// is no object.
bool JsonReader::hasValue(std::string_view key) const {
    auto* v = find(key);
    return v && !v->is_null();
}

std::vector<std::string> JsonReader::keys() const {
    requireObject();
    std::vector<std::string> out;
    for (auto it = value_->begin(); it != value_->end(); ++it)
        out.push_back(it.key());
    return out;
}

JsonReader JsonReader::member(std::string_view key) const {
    auto* v = find(key);
    if (!v) {
        // This reader exists only to put the child's path in the message; there is no child value
        // to view, so it is given the parent's.
        throw JsonReader(*value_, childPath(key)).error(DecodeError::keyNotFound, "key not found");
    }
    JsonReader child(*v, childPath(key));
    if (v->is_null())
        throw child.error(DecodeError::valueNotFound, "expected a value, found null");
    return child;
}

// Absent and null are treated alike, which is what lets the optional getters below return nullopt
// for both.
std::optional<JsonReader> JsonReader::optionalMember(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null())
        return std::nullopt;
    return JsonReader(*v, childPath(key));
}

namespace {

// A required member: absent is keyNotFound, null is valueNotFound (raised by the typed getter).
JsonReader required(const JsonReader& parent, std::string_view key) {
    // `contains` also throws typeMismatch when the parent is no object, so the lookup below runs
    // on an object that has the key.
    if (!parent.contains(key)) {
        std::string p =
            parent.path().empty() ? std::string(key) : parent.path() + "." + std::string(key);
        throw JsonReader(parent.value(), p).error(DecodeError::keyNotFound, "key not found");
    }
    auto it = parent.value().find(key);
    // The same path rule as childPath, which is private and out of reach for this free function.
    std::string p =
        parent.path().empty() ? std::string(key) : parent.path() + "." + std::string(key);
    return JsonReader(*it, std::move(p));
}

} // namespace

// For a reader at path "a" without a member "b", string("b") throws "a.b: key not found". The
// getters that follow differ only in the type they ask for.
std::string JsonReader::string(std::string_view key) const {
    return required(*this, key).asString();
}
std::int64_t JsonReader::integer(std::string_view key) const {
    return required(*this, key).asInteger();
}
double JsonReader::number(std::string_view key) const {
    return required(*this, key).asNumber();
}
bool JsonReader::boolean(std::string_view key) const {
    return required(*this, key).asBool();
}
JsonReader JsonReader::object(std::string_view key) const {
    auto r = required(*this, key);
    // requireObject would call null a typeMismatch, so null is caught first to keep the
    // valueNotFound code.
    if (r.isNull())
        throw r.error(DecodeError::valueNotFound, "expected an object, found null");
    r.requireObject();
    return r;
}
std::vector<JsonReader> JsonReader::array(std::string_view key) const {
    return required(*this, key).asArray();
}

// Null never gets past optionalMember, so asString can fail here only on a wrong type. The same
// holds for the other optional getters.
std::optional<std::string> JsonReader::optionalString(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    return m->asString();
}
std::optional<std::int64_t> JsonReader::optionalInteger(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    return m->asInteger();
}
std::optional<double> JsonReader::optionalNumber(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    return m->asNumber();
}
std::optional<bool> JsonReader::optionalBoolean(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    return m->asBool();
}
std::optional<JsonReader> JsonReader::optionalObject(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    // Checked now rather than at the first member access, so a wrong type is reported by the call
    // that asked for an object.
    m->requireObject();
    return m;
}
// An absent array gives nullopt while an empty one gives an empty vector, so callers can tell them
// apart.
std::optional<std::vector<JsonReader>> JsonReader::optionalArray(std::string_view key) const {
    auto m = optionalMember(key);
    if (!m)
        return std::nullopt;
    return m->asArray();
}

} // namespace korvu::json
