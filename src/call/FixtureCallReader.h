#pragma once

#include "call/CallPerson.h"
#include "call/CallReading.h"
#include "core/json/JsonReader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::call {

// A reader that plays a scripted list of ticks, for driving the call context without a
// meeting. Once played out, the last step repeats without its caption.
class FixtureCallReader : public CallReading {
public:
    // One scripted tick; every member may be left out of its JSON.
    struct Step {
        std::optional<std::string> status; // a status text; absent (or unknown) means reading
        std::optional<std::vector<CallPerson>> roster;
        std::optional<std::vector<std::string>> speaking;
        std::optional<std::string> source; // the speaking source of this step; "tree" if absent
        std::optional<std::string> caption;
        std::optional<std::vector<std::string>> sources; // absent: derived from the step

        // Strict: each roster entry needs "name" and "self"; a wrong type throws.
        static Step fromJson(const json::JsonReader& reader);

        friend bool operator==(const Step&, const Step&) = default;
    };

    FixtureCallReader(std::string page, std::string speakingSource, std::vector<Step> steps);
    // The script as JSON, an array of step objects; throws when it does not decode.
    explicit FixtureCallReader(std::string_view script, std::string page = "meet",
                               std::string speakingSource = "captions");

    std::string page() const override { return page_; }
    std::string speakingSource() const override { return speakingSource_; }
    void begin() override { ++begins; }
    void end() override { ++ends; }
    CallSample tick() override;

    const std::vector<Step>& steps() const { return steps_; }
    // Steps played so far, never above their number.
    std::int64_t index() const { return index_; }

    // How often the context took and let go of the reader.
    std::int64_t begins = 0;
    std::int64_t ends = 0;

private:
    static std::vector<Step> decodeScript(std::string_view script);

    std::string page_;
    std::string speakingSource_;
    std::vector<Step> steps_;
    std::int64_t index_ = 0;
};

} // namespace korvu::call
