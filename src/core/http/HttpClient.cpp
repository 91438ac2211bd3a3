#include "core/http/HttpClient.h"

#include "core/Logger.h"
#include "core/async/ThreadPool.h"
#include "core/http/Url.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace korvu::http {

namespace {

constexpr long maxConnectionsPerHost = 6;
// Finished transfers' handles kept for the next requests: making one allocates its buffers and
// state afresh, a cost an upload of a block every 100 ms pays ten times a second.
constexpr std::size_t keptHandles = 8;
// The network thread's longest wait: libcurl cuts it short for its own time-outs, and a
// request, a cancellation or the shutdown wakes it; a shorter one only wakes it for nothing
// (a long reply, or no transfer at all).
constexpr int longestWaitMs = 60 * 60 * 1000;

const Logger& logger() {
    static const Logger log("http");
    return log;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool safeValue(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool idempotentMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

ErrorCode codeFor(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorCode::timedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return ErrorCode::cannotConnect;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return ErrorCode::connectionLost;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ErrorCode::invalidRequest;
    default:
        return ErrorCode::failed;
    }
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

} // namespace

namespace detail {

struct Transfer {
    Request request;
    Completion completion;
    std::optional<Url> url;
    std::optional<Error> refusal; // why the request is not sent at all
    CURL* easy = nullptr;
    std::shared_ptr<CURLU> urlHandle; // read by libcurl until the transfer ends
    curl_slist* headerList = nullptr;
    Response response;
    bool finished = false; // network thread only
    bool tooLarge = false; // the body callback refused bytes beyond the cap
    char errorText[CURL_ERROR_SIZE] = {};

    ~Transfer() {
        if (headerList != nullptr) {
            curl_slist_free_all(headerList);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
};

struct Engine {
    std::shared_ptr<CookieJar> cookies;
    CURLM* multi = nullptr;

    std::mutex mutex;
    std::deque<std::shared_ptr<Transfer>> incoming;
    std::vector<std::shared_ptr<Transfer>> cancels;
    bool stopping = false;
    bool swept = false; // the network thread has taken its last request
    std::mutex joining; // held while the network thread is joined, by whoever ends it first

    // Network thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
    std::vector<CURL*> idleHandles;
    std::thread thread;
    // The URL handed to libcurl last, parsed once: requests in a row mostly go to one URL.
    std::string urlHandleText;
    std::shared_ptr<CURLU> urlHandle;

    // The URL parsed last and its parts: requests in a row mostly go to the same URL.
    std::mutex parsedMutex;
    std::string parsedText;
    std::optional<Url> parsed;

    void wake() { curl_multi_wakeup(multi); }
    void run();
    void shutdown();
    void begin(const std::shared_ptr<Transfer>& t);
    void finish(const std::shared_ptr<Transfer>& t, Outcome outcome);
    void cancelRunning(const std::shared_ptr<Transfer>& t);
    CURL* takeHandle();
    void keepHandle(Transfer& t);
    std::optional<Url> parse(const std::string& text);
};

namespace {

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto n = size * count;
    // A reply without a Content-Length (or with a false one) is cut off at the cap, before its
    // bytes are kept: returning less than given ends the transfer.
    if (n > t->request.maximumReplyBytes - t->response.body.size()) {
        t->tooLarge = true;
        return 0;
    }
    t->response.body.insert(t->response.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                            reinterpret_cast<const std::uint8_t*>(data) + n);
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: what came before belonged to an interim reply.
        t->response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return n;
    }
    t->response.headers.push_back(Header{std::string(trimmed(line.substr(0, colon))),
                                         std::string(trimmed(line.substr(colon + 1)))});
    return n;
}

// A path as logs show it: the segment after "devices" names this installation, which is a
// private field ("/devices/<private>/deletions").
std::string loggedPath(std::string_view path) {
    std::string out;
    bool afterDevices = false;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at + 1);
        const std::string_view segment =
            path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (afterDevices && segment.size() > 1)
            out += "/<private>";
        else
            out += segment;
        afterDevices = segment == "/devices";
        if (slash == std::string_view::npos)
            break;
        at = slash;
    }
    return out;
}

std::string describe(const Transfer& t) {
    std::string where = t.request.method;
    if (t.url) {
        where += ' ';
        where += t.url->host;
        where += loggedPath(t.url->path);
    }
    return where;
}

// Where requests failed, as their log lines name them: an answer clears the logger's folded
// lines only for those, so that the usual answered request builds no key and walks no table.
class FailedRequests {
public:
    void add(const std::string& where) {
        std::lock_guard lock(mutex_);
        if (held_.size() < heldLimit)
            held_.insert(where);
        else
            overflowed_ = true; // from now on every answer asks the logger
        any_.store(true, std::memory_order_relaxed);
    }
    // Whether `where` may have folded lines to clear; forgets it.
    bool take(const std::string& where) {
        std::lock_guard lock(mutex_);
        const bool held = held_.erase(where) > 0 || overflowed_;
        any_.store(overflowed_ || !held_.empty(), std::memory_order_relaxed);
        return held;
    }
    bool any() const { return any_.load(std::memory_order_relaxed); }

private:
    static constexpr std::size_t heldLimit = 256;
    std::mutex mutex_;
    std::set<std::string> held_;
    bool overflowed_ = false;
    std::atomic<bool> any_{false};
};

FailedRequests& failedRequests() {
    static auto* failed = new FailedRequests();
    return *failed;
}

} // namespace

CURL* Engine::takeHandle() {
    if (idleHandles.empty())
        return curl_easy_init();
    CURL* easy = idleHandles.back();
    idleHandles.pop_back();
    return easy;
}

// Takes back the handle of a transfer out of the multi handle; reset, it keeps nothing of the
// request (options, headers, error buffer), only libcurl's own caches.
void Engine::keepHandle(Transfer& t) {
    CURL* easy = std::exchange(t.easy, nullptr);
    if (easy == nullptr)
        return;
    if (idleHandles.size() >= keptHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    curl_easy_reset(easy);
    idleHandles.push_back(easy);
}

std::optional<Url> Engine::parse(const std::string& text) {
    {
        std::lock_guard lock(parsedMutex);
        if (parsed && text == parsedText)
            return parsed;
    }
    std::optional<Url> url = Url::parse(text);
    if (url) {
        std::lock_guard lock(parsedMutex);
        parsedText = text;
        parsed = url;
    }
    return url;
}

void Engine::begin(const std::shared_ptr<Transfer>& t) {
    if (t->refusal) {
        finish(t, *t->refusal);
        return;
    }
    CURL* easy = takeHandle();
    if (easy == nullptr) {
        finish(t, makeError(ErrorCode::failed, "cannot make a transfer"));
        return;
    }
    t->easy = easy;
    const auto& r = t->request;

    bool ownCookie = false;
    bool ownType = false;
    bool ownExpect = false;
    for (const auto& h : r.headers) {
        ownCookie = ownCookie || equalsIgnoringCase(h.name, "Cookie");
        ownType = ownType || equalsIgnoringCase(h.name, "Content-Type");
        ownExpect = ownExpect || equalsIgnoringCase(h.name, "Expect");
    }
    // One buffer for every line: libcurl copies each one into its list.
    std::string line;
    const auto append = [&t, &line] {
        curl_slist* list = curl_slist_append(t->headerList, line.c_str());
        if (list != nullptr)
            t->headerList = list;
        return list != nullptr;
    };
    bool appended = true;
    for (const auto& h : r.headers) {
        // "Name:" would remove a header in libcurl; "Name;" sends it empty.
        line.assign(h.name);
        if (h.value.empty()) {
            line += ';';
        } else {
            line += ": ";
            line += h.value;
        }
        appended = appended && append();
    }
    if (cookies && !ownCookie && cookies->cookieHeader(*t->url, line, "Cookie: "))
        appended = appended && append();
    // libcurl's own defaults that would change what the caller asked for: a form content type
    // on bodies and a 100-continue round trip before large bodies.
    if (!ownType) {
        line.assign("Content-Type:");
        appended = appended && append();
    }
    if (!ownExpect) {
        line.assign("Expect:");
        appended = appended && append();
    }
    if (!appended) {
        finish(t, makeError(ErrorCode::failed, "out of memory for headers"));
        return;
    }

    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    if (!urlHandle || urlHandleText != r.url) {
        urlHandle.reset();
        if (CURLU* u = curl_url()) {
            urlHandle.reset(u, curl_url_cleanup);
            if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK)
                urlHandleText = r.url;
            else
                urlHandle.reset();
        }
    }
    if (urlHandle) {
        t->urlHandle = urlHandle;
        curl_easy_setopt(easy, CURLOPT_CURLU, urlHandle.get());
    } else {
        curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (!r.idempotent && !idempotentMethod(r.method)) {
        // libcurl resends a request whose reused connection died before any reply; on a fresh
        // connection it never does, so a POST that creates something cannot act twice.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    if (r.connectTimeout) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(r.connectTimeout->count()));
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    // A reply whose Content-Length is beyond the cap fails before its body is read.
    curl_easy_setopt(
        easy, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(r.maximumReplyBytes, INT64_MAX)));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);

    const auto& m = r.method;
    const bool bodiless = m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS";
    if (m == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "GET" && r.body.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        if (!r.body.empty() || !bodiless) {
            // Also for an empty body, so that it goes out with "Content-Length: 0".
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                             r.body.empty() ? "" : reinterpret_cast<const char*>(r.body.data()));
        }
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        finish(t, makeError(ErrorCode::failed, "cannot start a transfer"));
        return;
    }
    running.emplace(easy, t);
}

void Engine::finish(const std::shared_ptr<Transfer>& t, Outcome outcome) {
    if (t->finished) {
        return;
    }
    t->finished = true;
    // A request polled while offline fails the same way every few seconds: its lines fold by
    // method, host and path, and its first answer after them says so once.
    if (const auto* error = std::get_if<Error>(&outcome)) {
        if (!isError(*error, ErrorCode::cancelled)) {
            const std::string where = "request " + describe(*t);
            logger().log(LogLevel::info, where + " failed: " + error->description(),
                         where + " " + error->domain() + " " + std::to_string(error->code()));
            failedRequests().add(where);
        }
    } else if (failedRequests().any()) {
        const std::string where = "request " + describe(*t);
        if (failedRequests().take(where))
            logger().cleared(where + " ", where + " is answered again");
    }
    auto completion = std::move(t->completion);
    t->completion = nullptr;
    if (!completion) {
        return;
    }
    try {
        completion(std::move(outcome));
    } catch (const std::exception& e) {
        logger().error(std::string("request completion threw: ") + e.what());
    } catch (...) {
        logger().error("request completion threw");
    }
}

void Engine::cancelRunning(const std::shared_ptr<Transfer>& t) {
    if (t->finished) {
        return;
    }
    if (t->easy != nullptr) {
        if (running.erase(t->easy) > 0) {
            curl_multi_remove_handle(multi, t->easy);
            keepHandle(*t);
        }
    }
    finish(t, makeError(ErrorCode::cancelled, "cancelled"));
}

void Engine::run() {
    // Named for what it is, not after the thread that made the client.
    pthread_setname_np(pthread_self(), "korvu-http");
    for (;;) {
        std::deque<std::shared_ptr<Transfer>> added;
        std::vector<std::shared_ptr<Transfer>> cancelled;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            added.swap(incoming);
            cancelled.swap(cancels);
            stop = stopping;
        }
        for (const auto& t : added) {
            begin(t);
        }
        for (const auto& t : cancelled) {
            cancelRunning(t);
        }
        if (stop) {
            break;
        }

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            auto it = running.find(easy);
            if (it == running.end()) {
                continue;
            }
            auto t = it->second;
            running.erase(it);
            curl_multi_remove_handle(multi, easy);
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (result != CURLE_OK && t->errorText[0] == '\0')
                std::snprintf(t->errorText, sizeof t->errorText, "%s", curl_easy_strerror(result));
            keepHandle(*t);
            if (result == CURLE_OK) {
                t->response.status = static_cast<int>(status);
                if (cookies) {
                    auto setCookies = t->response.headerValues("Set-Cookie");
                    if (!setCookies.empty()) {
                        cookies->setCookies(*t->url, setCookies);
                    }
                }
                finish(t, std::move(t->response));
            } else if (t->tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
                t->response.body = {};
                finish(t, makeError(ErrorCode::replyTooLarge,
                                    "the reply is larger than " +
                                        std::to_string(t->request.maximumReplyBytes) + " bytes",
                                    result));
            } else {
                finish(t, makeError(codeFor(result), std::string(t->errorText), result));
            }
        }
        curl_multi_poll(multi, nullptr, 0, longestWaitMs, nullptr);
    }

    // Shutting down: whatever is left is cancelled.
    std::vector<std::shared_ptr<Transfer>> left;
    for (auto& [easy, t] : running) {
        left.push_back(t);
    }
    for (const auto& t : left) {
        cancelRunning(t);
    }
    // A completion may start another request meanwhile: sweep until none is left, so that
    // every request still ends in exactly one completion.
    for (;;) {
        std::deque<std::shared_ptr<Transfer>> late;
        {
            std::lock_guard lock(mutex);
            late.swap(incoming);
            cancels.clear();
            // From here on start() ends its requests itself: nothing reads `incoming` again.
            swept = late.empty();
        }
        if (late.empty()) {
            break;
        }
        for (const auto& t : late) {
            finish(t, makeError(ErrorCode::cancelled, "cancelled: the client shut down"));
        }
    }
    for (CURL* easy : idleHandles)
        curl_easy_cleanup(easy);
    idleHandles.clear();
}

} // namespace detail

void RequestHandle::cancel() const {
    if (!transfer_) {
        return;
    }
    auto engine = engine_.lock();
    if (!engine) {
        return;
    }
    {
        std::lock_guard lock(engine->mutex);
        if (engine->stopping) {
            return; // the shutdown cancels it anyway
        }
        engine->cancels.push_back(transfer_);
        engine->wake(); // under the lock: the destructor frees the multi handle after it
    }
}

namespace {

// Every client's engine, so that the application can end them all before its executors go.
std::mutex enginesMutex;
std::vector<std::weak_ptr<detail::Engine>>& engines() {
    static auto* all = new std::vector<std::weak_ptr<detail::Engine>>();
    return *all;
}

} // namespace

HttpClient::HttpClient(std::shared_ptr<CookieJar> cookies)
    : cookies_(std::move(cookies)), engine_(std::make_shared<detail::Engine>()) {
    initialiseCurlOnce();
    engine_->cookies = cookies_;
    engine_->multi = curl_multi_init();
    if (engine_->multi == nullptr) {
        throw makeError(ErrorCode::failed, "cannot make the HTTP client");
    }
    // As the platform's URL loading does: a few connections per host, reused; further requests
    // wait for one inside libcurl (their time-out runs meanwhile).
    curl_multi_setopt(engine_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
    engine_->thread = std::thread([engine = engine_.get()] { engine->run(); });
    std::lock_guard lock(enginesMutex);
    engines().push_back(engine_);
}

void detail::Engine::shutdown() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
        wake();
    }
    std::lock_guard joined(joining);
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

HttpClient::~HttpClient() {
    shutdown();
    {
        std::lock_guard lock(enginesMutex);
        std::erase_if(engines(), [this](const std::weak_ptr<detail::Engine>& e) {
            const auto engine = e.lock();
            return !engine || engine == engine_;
        });
    }
    curl_multi_cleanup(engine_->multi);
    engine_->multi = nullptr;
}

void HttpClient::shutdown() {
    engine_->shutdown();
}

void HttpClient::shutdownAll() {
    std::vector<std::shared_ptr<detail::Engine>> live;
    {
        std::lock_guard lock(enginesMutex);
        for (const auto& e : engines())
            if (auto engine = e.lock())
                live.push_back(std::move(engine));
    }
    for (const auto& engine : live)
        engine->shutdown();
}

RequestHandle HttpClient::start(Request request, Completion completion) {
    auto t = std::make_shared<detail::Transfer>();
    t->request = std::move(request);
    t->completion = std::move(completion);
    const auto& r = t->request;
    t->url = engine_->parse(r.url);
    if (!t->url) {
        t->refusal = makeError(ErrorCode::invalidRequest, "not an http or https URL");
    } else if (!isToken(r.method)) {
        t->refusal = makeError(ErrorCode::invalidRequest, "invalid method");
    } else if (r.timeout.count() <= 0 || (r.connectTimeout && r.connectTimeout->count() <= 0)) {
        t->refusal = makeError(ErrorCode::invalidRequest, "time-out not positive");
    } else if (r.maximumReplyBytes == 0) {
        t->refusal = makeError(ErrorCode::invalidRequest, "reply cap not positive");
    } else if (!safeValue(r.url)) {
        t->refusal = makeError(ErrorCode::invalidRequest, "line break in the URL");
    } else {
        for (const auto& h : r.headers) {
            if (!isToken(h.name) || !safeValue(h.value)) {
                // The name may be logged; the value never is.
                t->refusal = makeError(ErrorCode::invalidRequest,
                                       isToken(h.name) ? "line break in header " + h.name
                                                       : "invalid header name");
                break;
            }
        }
    }
    {
        std::lock_guard lock(engine_->mutex);
        if (!engine_->swept) {
            engine_->incoming.push_back(t);
            engine_->wake();
            return RequestHandle(std::move(t), engine_);
        }
    }
    // Shut down: the request ends as cancelled, still never inside start() itself.
    ThreadPool::blockingWorkers().post([t] {
        if (Completion completion = std::exchange(t->completion, nullptr))
            completion(makeError(ErrorCode::cancelled, "cancelled: the client shut down"));
    });
    return RequestHandle(std::move(t), engine_);
}

} // namespace korvu::http
