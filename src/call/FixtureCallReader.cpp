/*
 * Turns a JSON script into steps and plays one of them per tick as a CallSample. Decoding happens
 * in the constructor, so a bad script throws before a reader exists. After that, tick() depends
 * only on the steps and the index, and begin() and end() do not rewind it.
 */
#include "call/FixtureCallReader.h"

#include <algorithm>

namespace korvu::call {

FixtureCallReader::Step FixtureCallReader::Step::fromJson(const json::JsonReader& reader) {
    reader.requireObject();
    Step step;
    step.status = reader.optionalString("status");
    step.roster = optionalPeople(reader, "roster");
    step.speaking = optionalStrings(reader, "speaking");
    step.source = reader.optionalString("source");
    step.caption = reader.optionalString("caption");
    step.sources = optionalStrings(reader, "sources");
    return step;
}

FixtureCallReader::FixtureCallReader(std::string page, std::string speakingSource,
                                     std::vector<Step> steps)
    : page_(std::move(page)), speakingSource_(std::move(speakingSource)), steps_(std::move(steps)) {
}

FixtureCallReader::FixtureCallReader(std::string_view script, std::string page,
                                     std::string speakingSource)
    : FixtureCallReader(std::move(page), std::move(speakingSource), decodeScript(script)) {}

std::vector<FixtureCallReader::Step> FixtureCallReader::decodeScript(std::string_view script) {
    const auto document = json::JsonReader::parse(script);
    const json::JsonReader reader(document);
    std::vector<Step> steps;
    for (const auto& item : reader.asArray())
        steps.push_back(Step::fromJson(item));
    return steps;
}

CallSample FixtureCallReader::tick() {
    CallSample sample;
    // An empty script has no last step to repeat; without this return the index below would be -1.
    if (steps_.empty()) {
        sample.status = CallReaderStatus::lost;
        return sample;
    }
    const auto count = static_cast<std::int64_t>(steps_.size());
    // With 3 steps, the fourth tick has index_ 3: it plays step 2 again and counts as a repeat.
    const Step& step = steps_[static_cast<std::size_t>(std::min(index_, count - 1))];
    const bool repeat = index_ >= count;
    if (index_ < count)
        ++index_;

    sample.status = step.status ? callReaderStatus(*step.status).value_or(CallReaderStatus::reading)
                                : CallReaderStatus::reading;
    if (step.speaking)
        sample.speakingSource = step.source.value_or("tree");
    // An empty list still counts as given and suppresses the derived sources.
    if (step.sources) {
        sample.sources = *step.sources;
    } else {
        // This looks at the step's caption, not the sample's, so a repeat still lists "captions"
        // although its caption is left out.
        if (step.caption)
            sample.sources.push_back("captions");
        // When the speaking source is "captions" and a caption has already listed it, it is not
        // added a second time.
        if (step.speaking && sample.sources != std::vector<std::string>{*sample.speakingSource})
            sample.sources.push_back(*sample.speakingSource);
    }
    if (!repeat)
        sample.caption = step.caption;
    sample.roster = step.roster;
    sample.speaking = step.speaking;
    return sample;
}

} // namespace korvu::call
