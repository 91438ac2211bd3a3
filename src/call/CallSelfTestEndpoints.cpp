/*
 * Plays the service's side of the upload in memory, answering GET with the last sequence held and
 * other requests by taking in a batch of log lines. Each request moves to the endpoint's strand
 * before it touches a field and does not suspend again, so it runs to its end on consistent state.
 * The first endpoint injects two failures and checks the protocol closely; the second only watches
 * that the uploader resumes at the right line. Once the uploader has finished, verify compares
 * what was collected.
 */
#include "call/CallSelfTestEndpoints.h"

#include "call/CallSelfTest.h"
#include "core/Error.h"
#include "core/async/Await.h"
#include "core/async/ThreadPool.h"
#include "core/json/JsonEncoder.h"

#include <algorithm>

namespace korvu::call {

namespace {

http::Bytes reply(const nlohmann::json& object) {
    const std::string text = json::JsonEncoder::encode(object);
    return http::Bytes(text.begin(), text.end());
}

bool endsWith(const std::string& text, const std::string& end) {
    // The length is compared first: for a shorter text the subtraction would wrap around and
    // compare would throw.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

std::vector<std::pair<std::int64_t, std::string>>
batchLines(const std::optional<http::Bytes>& body) {
    callSelfTestCheck(body.has_value(), "an events request without a body");
    const std::string text =
        json::JsonEncoder::sanitizeUtf8(std::string(body->begin(), body->end()));
    std::vector<std::pair<std::int64_t, std::string>> lines;
    std::size_t start = 0;
    // Takes a last line with or without a newline and skips empty ones. For {"sequence":0}, a
    // newline and {"sequence":1}, 29 characters, the pieces are 0 to 14 and 15 to 29; start then
    // becomes 30 and the loop ends.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            std::string line = text.substr(start, end - start);
            // With exceptions turned off, broken text gives a discarded value, which is no object
            // and so fails the check below.
            const auto value = nlohmann::json::parse(line, nullptr, false);
            callSelfTestCheck(value.is_object() && value.contains("sequence") &&
                                  value["sequence"].is_number_integer(),
                              "a batch line without an integer sequence");
            lines.emplace_back(value["sequence"].get<std::int64_t>(), std::move(line));
        }
        start = end + 1;
    }
    return lines;
}

LostCallAcknowledgmentServer::LostCallAcknowledgmentServer() : strand_(ThreadPool::background()) {}

CallUploader::Transport LostCallAcknowledgmentServer::transport() {
    // shared_from_this needs the endpoint to be owned by a shared_ptr. The closure keeps it alive,
    // and passing self by value puts another reference into the coroutine's frame, so a running
    // request does not depend on the closure.
    return [self = shared_from_this()](std::string path, std::string method,
                                       std::optional<http::Bytes> body,
                                       CallUploader::Headers headers) {
        return request(self, std::move(path), std::move(method), std::move(body),
                       std::move(headers));
    };
}

Task<http::Bytes> LostCallAcknowledgmentServer::request(
    std::shared_ptr<LostCallAcknowledgmentServer> self, std::string path, std::string method,
    std::optional<http::Bytes> body, CallUploader::Headers headers) {
    co_await switchTo(self->strand_);
    auto& s = *self;
    // Taken before this request changes anything. The map is sorted, so its last key is the
    // largest sequence; with nothing stored the answer is null.
    const nlohmann::json last =
        s.stored_.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.stored_.rbegin()->first);
    if (method == "GET") {
        callSelfTestCheck(endsWith(path, "/call/upload-state"), "an upload state on another path");
        ++s.reads_;
        // Only the first read fails, as if offline; the uploader has to ask again to get any
        // further.
        if (s.reads_ == 1)
            throw Error("NSURLErrorDomain", -1009,
                        "The Internet connection appears to be offline.");
        co_return reply({{"lastSequence", last}});
    }
    callSelfTestCheck(endsWith(path, "/call/events"), "events on another path");
    callSelfTestCheck(headers["Content-Type"] == "application/x-ndjson",
                      "events without the ndjson content type");
    const auto lines = batchLines(body);
    callSelfTestCheck(!lines.empty(), "an empty batch");
    const auto header = headers.find("X-Call-Sequence");
    callSelfTestCheck(header != headers.end(), "a batch without X-Call-Sequence");
    std::int64_t first = 0;
    try {
        std::size_t used = 0;
        first = std::stoll(header->second, &used);
        // stoll stops at the first character that is no digit: "20x" gives 20 with used at 2 of 3
        // characters. Text with no number, or one out of range, throws a logic_error and is caught
        // below.
        callSelfTestCheck(used == header->second.size(), "X-Call-Sequence is not a number");
    } catch (const std::logic_error&) {
        callSelfTestFailed("X-Call-Sequence is not a number");
    }
    callSelfTestCheck(first == lines.front().first, "X-Call-Sequence is not the first line's");
    // −1 for an empty store makes 0 the highest start allowed. With 0 to 19 stored a batch may
    // start at 20 but not at 21; a lower start passes here and fails below as a line sent twice.
    const std::int64_t largest = s.stored_.empty() ? -1 : s.stored_.rbegin()->first;
    callSelfTestCheck(first <= largest + 1, "a batch that leaves a gap");
    callSelfTestCheck(lines.size() <= static_cast<std::size_t>(CallUploader::batchSize),
                      "a batch of more than twenty lines");
    s.headers_.push_back(first);
    for (const auto& [sequence, text] : lines) {
        callSelfTestCheck(!s.stored_.contains(sequence), "a line sent twice");
        s.stored_[sequence] = text;
    }
    ++s.batches_;
    // Thrown after the lines were stored, so the uploader sees a failure although the batch
    // arrived. Sending it again would trip the check for repeated lines; it has to ask for the
    // state and go on at 20.
    if (s.batches_ == 1)
        throw Error("NSURLErrorDomain", -1005, "The network connection was lost.");
    co_return reply({{"accepted", lines.size()}, {"lastSequence", s.stored_.rbegin()->first}});
}

Task<void> LostCallAcknowledgmentServer::verify(std::shared_ptr<LostCallAcknowledgmentServer> self,
                                                std::int64_t expected) {
    co_await switchTo(self->strand_);
    const auto& s = *self;
    // The right number of keys, which the map yields in rising order, each equal to its position:
    // for 25 that is 0 to 24 without a gap.
    bool whole = static_cast<std::int64_t>(s.stored_.size()) == expected;
    std::int64_t i = 0;
    for (const auto& entry : s.stored_)
        whole = whole && entry.first == i++;
    callSelfTestCheck(whole, "the lost-acknowledgement endpoint does not hold every line once");
    callSelfTestCheck(s.batches_ == 2, "not two batches");
    callSelfTestCheck(s.headers_ == std::vector<std::int64_t>{0, CallUploader::batchSize},
                      "batches not headed 0 and 20");
    // The first read always fails, so a single one would mean that the uploader never learned the
    // state.
    callSelfTestCheck(s.reads_ > 1, "the upload state was not asked again");
}

ResumingCallServer::ResumingCallServer(std::int64_t held)
    : held_(held), strand_(ThreadPool::background()) {}

CallUploader::Transport ResumingCallServer::transport() {
    return [self = shared_from_this()](std::string path, std::string method,
                                       std::optional<http::Bytes> body,
                                       CallUploader::Headers headers) {
        return request(self, std::move(path), std::move(method), std::move(body),
                       std::move(headers));
    };
}

Task<http::Bytes> ResumingCallServer::request(std::shared_ptr<ResumingCallServer> self,
                                              std::string path, std::string method,
                                              std::optional<http::Bytes> body,
                                              CallUploader::Headers headers) {
    co_await switchTo(self->strand_);
    auto& s = *self;
    // Stays at held − 1 whatever has been received since: 9 for ten held lines, so the first line
    // due is 10.
    if (method == "GET")
        co_return reply({{"lastSequence", s.held_ - 1}});
    const auto lines = batchLines(body);
    for (const auto& [sequence, text] : lines) {
        callSelfTestCheck(sequence >= s.held_, "a line the endpoint already held");
        callSelfTestCheck(std::find(s.received_.begin(), s.received_.end(), sequence) ==
                              s.received_.end(),
                          "a line sent twice");
        s.received_.push_back(sequence);
    }
    // Covers the batch just taken in; null is left for a body without lines when none came before.
    const nlohmann::json last =
        s.received_.empty()
            ? nlohmann::json(nullptr)
            : nlohmann::json(*std::max_element(s.received_.begin(), s.received_.end()));
    co_return reply({{"accepted", lines.size()}, {"lastSequence", last}});
}

Task<void> ResumingCallServer::verify(std::shared_ptr<ResumingCallServer> self,
                                      std::vector<std::int64_t> expected) {
    co_await switchTo(self->strand_);
    // Vectors compare in order, so the lines must also have arrived in rising sequence.
    callSelfTestCheck(self->received_ == expected, "the resuming endpoint received other lines");
}

} // namespace korvu::call
