/*
 * Plays the dictation service for the fixtures: answer() records a request, waits out the latency,
 * then returns or throws what Script::next() picks. Queued answers are used up first, then
 * `otherwise` is asked.
 */
#include "dictation/testing/ScriptedService.h"

#include "core/Error.h"
#include "core/async/Await.h"
#include "service/LocalAPI.h"

#include <nlohmann/json.hpp>

namespace korvu::dictation::testing {

std::exception_ptr refusal(int status, std::optional<std::string> code) {
    std::string body = "{}";
    if (code)
        body = nlohmann::json({{"code", *code}}).dump();
    return std::make_exception_ptr(
        service::LocalAPI::refusalError(status, http::Bytes(body.begin(), body.end())));
}

std::exception_ptr offline() {
    return std::make_exception_ptr(Error("HTTP", 7, "could not connect"));
}

Script::Answer Script::next(const Sent& s) {
    if (!answers.empty()) {
        Answer a = std::move(answers.front());
        answers.pop_front();
        return a;
    }
    if (otherwise)
        return otherwise(s);
    return Answer::fail(offline());
}

Task<http::Bytes> answer(std::shared_ptr<Script> script, Script::Sent sent) {
    Executor& here = co_await currentExecutor();
    sent.at = std::chrono::duration_cast<std::chrono::milliseconds>(here.clock().monotonicNow() -
                                                                    script->start);
    // Recorded before the wait, so a request still under way is already visible to the test.
    script->sent.push_back(sent);
    if (script->onSend)
        script->onSend(sent);
    if (script->latency.count() > 0)
        co_await sleepFor(script->latency);
    // Picked after the latency, so an answer queued during the wait, or by onSend, can still serve
    // this request.
    Script::Answer a = script->next(sent);
    if (a.error)
        std::rethrow_exception(a.error);
    // An answer without an error must carry a body, as Answer::ok() gives it.
    co_return http::Bytes(a.body->begin(), a.body->end());
}

} // namespace korvu::dictation::testing
