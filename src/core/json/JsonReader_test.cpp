/*
 * Checks what a JsonReader returns, and what it throws, for one parsed JSON text shared by the
 * tests. Good values are compared directly, while each refused read goes through expectError,
 * which runs a callback and checks the domain, the code and the key path of the Error it throws.
 * Required getters must tell an absent key, a null and a wrong type apart, and optional getters
 * turn the first two into an empty result. The last tests cover paths through nested values and
 * text that does not parse.
 */
#include "core/json/JsonReader.h"

#include <functional>
#include <gtest/gtest.h>

namespace korvu::json {
namespace {

// The static is parsed on the first call and lives until the program ends, so a reader built on it
// in any test never outlives its data. The tests must treat it as read-only, since they share it.
const nlohmann::json& document() {
    // The numbers sit at the edges: "u" is 2^64 - 1, which no signed 64-bit integer holds, "max"
    // is the largest one that does, and "whole" is written with a decimal point but has no
    // fraction.
    static const nlohmann::json doc = JsonReader::parse(R"({
        "s": "x", "i": 15, "f": 15.5, "whole": 15.0, "b": true, "n": null, "neg": -3,
        "big": 1e30, "u": 18446744073709551615, "max": 9223372036854775807,
        "o": {"a": [1, {"b": "text"}]}
    })");
    return doc;
}

// Only Error is caught, so an exception of another type leaves this function and fails the test.
// The path is searched for inside the message, which may therefore hold other words around it.
void expectError(const std::function<void()>& f, DecodeError code, const std::string& path) {
    try {
        f();
        // Reached when f returns normally. ADD_FAILURE records the failure without throwing, so
        // the caller's remaining cases still run.
        ADD_FAILURE() << "no error for " << path;
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), errorDomain);
        EXPECT_EQ(e.code(), static_cast<std::int64_t>(code)) << e.description();
        EXPECT_NE(e.message().find(path), std::string::npos) << e.message();
    }
}

TEST(JsonReader, RequiredGettersTellAbsentNullAndWrongTypeApart) {
    JsonReader r(document());
    EXPECT_EQ(r.string("s"), "x");
    EXPECT_EQ(r.integer("i"), 15);
    EXPECT_EQ(r.integer("neg"), -3);
    // 15.0 is parsed as a floating-point value, yet it reads as an integer because nothing is
    // lost.
    EXPECT_EQ(r.integer("whole"), 15);
    // A detour through double would round this value up to 2^63, which is out of range, so the
    // match shows that the integer is read exactly.
    EXPECT_EQ(r.integer("max"), INT64_MAX);
    // The widening goes the other way too: number() accepts a value written without a decimal
    // point.
    EXPECT_DOUBLE_EQ(r.number("i"), 15.0);
    EXPECT_DOUBLE_EQ(r.number("f"), 15.5);
    EXPECT_TRUE(r.boolean("b"));

    // The call is kept as a std::function because every lambda has its own type and the rows need
    // a common one.
    struct Case {
        std::function<void()> call;
        DecodeError code;
        std::string path;
    };
    // A null gives valueNotFound whichever type is asked for, so it must be told apart before the
    // type is judged. For integer(), a fraction (15.5), a size beyond 64 bits (1e30) and an
    // unsigned value above INT64_MAX all count as typeMismatch. The last row builds a reader on a
    // plain string: asking it for a key is a typeMismatch of the reader's own value, not a missing
    // key.
    const std::vector<Case> cases = {
        {[&] { r.string("missing"); }, DecodeError::keyNotFound, "missing"},
        {[&] { r.string("n"); }, DecodeError::valueNotFound, "n"},
        {[&] { r.string("i"); }, DecodeError::typeMismatch, "i"},
        {[&] { r.integer("f"); }, DecodeError::typeMismatch, "f"},
        {[&] { r.integer("big"); }, DecodeError::typeMismatch, "big"},
        {[&] { r.integer("u"); }, DecodeError::typeMismatch, "u"},
        {[&] { r.integer("b"); }, DecodeError::typeMismatch, "b"},
        {[&] { r.integer("s"); }, DecodeError::typeMismatch, "s"},
        {[&] { r.boolean("i"); }, DecodeError::typeMismatch, "i"},
        {[&] { r.boolean("n"); }, DecodeError::valueNotFound, "n"},
        {[&] { r.number("b"); }, DecodeError::typeMismatch, "b"},
        {[&] { r.object("s"); }, DecodeError::typeMismatch, "s"},
        {[&] { r.object("n"); }, DecodeError::valueNotFound, "n"},
        {[&] { r.array("o"); }, DecodeError::typeMismatch, "o"},
        {[&] { r.member("n"); }, DecodeError::valueNotFound, "n"},
        {[&] { r.member("nope"); }, DecodeError::keyNotFound, "nope"},
        {[&] { JsonReader(document()["s"], "s").string("x"); }, DecodeError::typeMismatch, "s"},
    };
    // The lambdas hold r by reference, so they have to run while r is still in scope.
    for (const auto& c : cases)
        expectError(c.call, c.code, c.path);
}

TEST(JsonReader, OptionalGettersTakeAbsentAndNullAsNothingButRefuseWrongTypes) {
    JsonReader r(document());
    EXPECT_EQ(r.optionalString("missing"), std::nullopt);
    EXPECT_EQ(r.optionalString("n"), std::nullopt);
    EXPECT_EQ(r.optionalString("s"), "x");
    EXPECT_EQ(r.optionalInteger("n"), std::nullopt);
    EXPECT_EQ(r.optionalBoolean("missing"), std::nullopt);
    EXPECT_FALSE(r.optionalObject("n").has_value());
    EXPECT_FALSE(r.optionalArray("missing").has_value());
    // contains() asks whether the key is there, even with a null behind it; hasValue() also needs
    // the value to be non-null.
    EXPECT_TRUE(r.contains("n"));
    EXPECT_FALSE(r.hasValue("n"));
    EXPECT_FALSE(r.contains("missing"));

    // Being optional excuses absence and null, not a value of another type: 15 under "i" still
    // throws when a string is asked for.
    expectError([&] { r.optionalString("i"); }, DecodeError::typeMismatch, "i");
    expectError([&] { r.optionalInteger("f"); }, DecodeError::typeMismatch, "f");
    expectError([&] { r.optionalBoolean("i"); }, DecodeError::typeMismatch, "i");
    expectError([&] { r.optionalArray("s"); }, DecodeError::typeMismatch, "s");
}

TEST(JsonReader, ErrorsNameTheWholeKeyPath) {
    JsonReader r(document());
    // Every step down hands its path on, so an element's reader knows where it sits in the whole
    // document.
    auto items = r.object("o").array("a");
    // ASSERT ends the test here on a wrong size, before the indexing below could go past the end.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].asInteger(), 1);
    EXPECT_EQ(items[1].string("b"), "text");
    // The path grows from "o" to "o.a", then "o.a[1]", then "o.a[1].b"; indexes count from 0 and
    // stand in brackets without a dot.
    expectError([&] { items[1].integer("b"); }, DecodeError::typeMismatch, "o.a[1].b");
    expectError([&] { items[1].string("c"); }, DecodeError::keyNotFound, "o.a[1].c");
    // Element 0 is the number 1, which has no keys at all, so the error is a typeMismatch at the
    // element rather than keyNotFound for "b".
    expectError([&] { items[0].string("b"); }, DecodeError::typeMismatch, "o.a[0]");
}

TEST(JsonReader, MalformedTextIsDataCorrupted) {
    // In order: no text, an unclosed object, a missing value, a trailing comma, text after a
    // complete value, and a literal cut short.
    for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{\"a\":1} x", "nul"}) {
        try {
            JsonReader::parse(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const Error& e) {
            // The parser's own failure has to arrive as an Error, because another exception type
            // would not be caught here.
            EXPECT_EQ(e.code(), static_cast<std::int64_t>(DecodeError::dataCorrupted)) << text;
        }
    }
}

} // namespace
} // namespace korvu::json
