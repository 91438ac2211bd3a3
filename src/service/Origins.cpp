/*
 * Works out the web and API origins from a JSON file beside the executable, environment variables
 * that override it, and loopback defaults. Values pass from applicationInfo to check, which trims
 * them, has OriginURL::parse split them and then applies the rules for scheme and host. The same
 * check yields either a usable URL or a problem text, so configured and problems cannot disagree
 * about the same value. web and api resolve on their first call and keep that result; isWeb and
 * signInStart build on them.
 */
#include "service/Origins.h"

#include "core/http/Url.h"
#include "core/json/JsonReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace korvu::service {

namespace {

// Fixed ASCII ranges, so the outcome does not depend on the process locale as std::isalpha would.
bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The characters a URI may hold (unreserved, reserved and "%").
bool isUriChar(char c) {
    if (isAlpha(c) || isDigit(c))
        return true;
    // A percent sign passes here on its own; parse checks the two digits after it.
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Changes ASCII letters only; other bytes stay as they are.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<std::string> lowered(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return lowered(*text);
}

// Where the path of `text` ends: at its query or fragment, or the end.
std::size_t pathEnd(std::string_view text) {
    const std::size_t end = text.find_first_of("?#");
    return end == std::string_view::npos ? text.size() : end;
}

// An empty port, as after a trailing colon, is nullopt with ok true. When ok is false the return
// value must not be used, since a number just above the range is still returned.
std::optional<int> parsePort(std::string_view digits, bool& ok) {
    ok = true;
    if (digits.empty())
        return std::nullopt;
    int port = 0;
    for (char c : digits) {
        // Checked before the multiplication, so port cannot overflow however many digits follow.
        // 6553 may take one more digit: 65535 is valid, while 65539 passes here and is refused by
        // the check after the loop.
        if (!isDigit(c) || port > 6553) { // 65535 is the largest port
            ok = false;
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port > 65535)
        ok = false;
    return port;
}

OriginURL loopback(int port) {
    // The dereference relies on parse accepting the text, which holds for ports 0 to 65535; a port
    // outside that range would leave the optional empty.
    return *OriginURL::parse("http://127.0.0.1:" + std::to_string(port));
}

OriginURL resolve(std::string_view key, int defaultPort) {
    if (auto url = Origins::configured(Origins::applicationInfo(), key))
        return *url;
    // Reached only without a value: the start refuses a value it cannot use.
    return loopback(defaultPort);
}

// A usable URL, or why the value present under the key is not one; neither when it is absent.
struct Checked {
    std::optional<OriginURL> url;
    std::optional<std::string> problem;
};

Checked check(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object())
        return {};
    auto it = info.find(std::string(key));
    if (it == info.end())
        return {};
    const std::string name(key);
    if (!it->is_string())
        return {std::nullopt, name + " is not a text"};
    // A view into info's own string, trimmed below without copying; parse makes its own copy, so
    // the URL returned does not depend on info.
    std::string_view text = it->get_ref<const std::string&>();
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {std::nullopt, name + " is empty"};
    // Both positions are inclusive, hence the + 1: with one blank before and after nine
    // characters, first is 1, the last is 9 and the length is 9.
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    // Removes one trailing slash at most; appendingPathComponent puts the separator back when a
    // path is added.
    if (text.ends_with('/'))
        text.remove_suffix(1);
    auto url = OriginURL::parse(text);
    // A host and port without a scheme fail here: in localhost:3000 the part before the colon is
    // read as the scheme, which leaves no host.
    if (!url || !url->scheme || !url->host)
        return {std::nullopt, name + " is not a URL with a host"};
    const std::string scheme = lowered(*url->scheme);
    if (scheme != "http" && scheme != "https")
        return {std::nullopt, name + " is not an http or https URL"};
    // Plain http carries the session cookie in the clear: loopback only.
    if (scheme == "http" && !http::isLoopbackHost(*url->host))
        return {std::nullopt, name + " uses plain http for a host other than this computer"};
    return {std::move(url), std::nullopt};
}

} // namespace

// Checks all characters first, then consumes the text from the front: scheme, authority, and the
// remaining path, query and fragment. Scheme, host and port may each be missing from a successful
// result, so relative references and the empty text parse too; callers that need a host must test
// for it. The text itself is kept unchanged, with no case folding.
std::optional<OriginURL> OriginURL::parse(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isUriChar(text[i]))
            return std::nullopt;
        // Two hex digits must follow each percent sign; the length test comes first, so a text
        // ending in %4 is refused without reading past its end.
        if (text[i] == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
            return std::nullopt;
    }
    OriginURL url;
    url.text = std::string(text);
    std::string_view rest = text;

    const std::size_t colon = rest.find(':');
    const std::size_t firstDelimiter = rest.find_first_of("/?#");
    // The colon ends a scheme only if it comes before any slash, question mark or hash. When there
    // is no such delimiter, npos is the largest value and the comparison still holds.
    if (colon != std::string_view::npos && colon < firstDelimiter) {
        const std::string_view scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0]))
            return std::nullopt;
        for (char c : scheme)
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
                return std::nullopt;
        url.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // User information up to the last @ is kept out of host and port, though it stays in text.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        std::string_view host;
        std::string_view port;
        bool hasPort = false;
        // A bracketed IPv6 address holds colons itself, so the port is looked for only after the
        // closing bracket. The host keeps its brackets: [::1]:80 gives host [::1] and port 80.
        if (authority.starts_with("[")) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':')
                    return std::nullopt;
                hasPort = true;
                port = after.substr(1);
            }
        } else {
            // Splits at the first colon, so a second one ends up among the port's digits and
            // parsePort refuses it. Without a colon, substr up to npos takes the whole authority.
            const std::size_t portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                port = authority.substr(portColon + 1);
            }
            if (host.find_first_of("[]") != std::string_view::npos)
                return std::nullopt;
        }
        if (hasPort) {
            bool ok = false;
            url.port = parsePort(port, ok);
            if (!ok)
                return std::nullopt;
        }
        // An empty host is stored as no host, so check refuses a URL with three slashes after its
        // scheme.
        if (!host.empty())
            url.host = std::string(host);
    } else if (!url.scheme && rest.find(':') < rest.find_first_of("/?#")) {
        return std::nullopt; // a relative path whose first segment holds ":"
    }
    // Brackets are refused in the path only: /a[1] fails, /a?b[1] parses.
    if (rest.substr(0, pathEnd(rest)).find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    return url;
}

// Inserts the component at the end of the path, ahead of any query or fragment, with a slash
// between them if the path does not end in one: /a?q=1 with b gives /a/b?q=1. Slashes inside the
// component are kept, so it may span several segments.
OriginURL OriginURL::appendingPathComponent(std::string_view component) const {
    // The path begins after the authority ("scheme://authority"), or after the scheme.
    std::size_t pathStart = 0;
    if (scheme)
        pathStart = scheme->size() + 1;
    if (std::string_view(text).substr(pathStart).starts_with("//")) {
        const std::size_t end = text.find_first_of("/?#", pathStart + 2);
        pathStart = end == std::string::npos ? text.size() : end;
    }
    const std::size_t end = pathStart + pathEnd(std::string_view(text).substr(pathStart));
    std::string joined = text.substr(0, end);
    // The size test covers an empty path and must come first: joined may be empty then, and back()
    // on an empty string is undefined.
    if (joined.size() == pathStart || joined.back() != '/')
        joined += '/';
    joined += component;
    joined += text.substr(end);
    if (auto url = parse(joined))
        return *url;
    return *this; // only a component with characters a URL cannot hold gets here
}

namespace Origins {

namespace {

// object stays an empty object whenever there is a problem, so environment values can still be
// laid over it.
struct InfoFile {
    nlohmann::json object = nlohmann::json::object();
    std::optional<std::string> problem;
};

// The information file's object, or why a file that is there cannot serve.
InfoFile readInfoFile(const std::filesystem::path& file) {
    InfoFile read;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as a file that is there and
    // is reported below as not regular, instead of being passed over as absent. An empty path
    // counts as no file.
    if (file.empty() || !std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return read;
    const std::string name = "the application information file " + file.string();
    if (!std::filesystem::is_regular_file(file, error)) {
        read.problem = name + " is not a regular file";
        return read;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        read.problem = name + " cannot be read: " + std::strerror(errno);
        return read;
    }
    // Kilobytes at most; the bound keeps a wrong file from being taken in whole.
    const json::Limits limits;
    // One byte more than the limit, so a file that is too long still arrives too long and the
    // parser, given the same limits, can refuse it.
    std::string text(limits.maxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eof and fail on the stream, which is the normal case
    // here; only bad means a read error. gcount then gives the true length.
    if (in.bad()) {
        read.problem = name + " cannot be read";
        return read;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    nlohmann::json parsed = json::parseOrDiscarded(text, limits);
    if (parsed.is_discarded())
        read.problem = name + " is not valid JSON (or longer than " +
                       std::to_string(limits.maxBytes >> 10) + " KiB)";
    else if (!parsed.is_object())
        read.problem = name + " is not a JSON object";
    else
        read.object = std::move(parsed);
    return read;
}

std::filesystem::path besideExecutable() {
    std::error_code error;
    // The link to the running program on Linux, so the file is found whatever the working
    // directory. If it cannot be read, the empty path is later taken as no file.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path() / infoFileName;
}

} // namespace

std::optional<std::string> infoFileProblem(const std::filesystem::path& file) {
    return readInfoFile(file).problem;
}

// A file with a problem contributes nothing and raises no error here; infoFileProblem is the way
// to learn why.
nlohmann::json applicationInfo(const std::filesystem::path& file, const Getenv& getenv) {
    nlohmann::json info = readInfoFile(file).object;
    for (std::string_view key : {webKey, apiKey}) {
        const std::string name(key);
        // A variable that is set wins over the file even when it is empty, and check then reports
        // that value as empty instead of using the file's. An empty getenv leaves the file's
        // values alone.
        if (const char* value = getenv ? getenv(name.c_str()) : nullptr)
            info[name] = value;
    }
    return info;
}

nlohmann::json applicationInfo() {
    return applicationInfo(besideExecutable(), [](const char* name) { return std::getenv(name); });
}

std::optional<OriginURL> configured(const nlohmann::json& info, std::string_view key) {
    return check(info, key).url;
}

std::optional<std::string> problem(const nlohmann::json& info, std::string_view key) {
    return check(info, key).problem;
}

// Reads the file and the environment afresh on each call, apart from the origins kept by web and
// api. The file's own problem comes first, then the web key's and the API key's; an absent file or
// key adds nothing.
std::vector<std::string> problems() {
    const nlohmann::json info = applicationInfo();
    std::vector<std::string> found;
    if (auto text = infoFileProblem(besideExecutable()))
        found.push_back(std::move(*text));
    for (std::string_view key : {webKey, apiKey})
        if (auto text = problem(info, key))
            found.push_back(std::move(*text));
    return found;
}

const OriginURL& web() {
    // A function-local static is initialised once, even with several threads calling, so later
    // changes to the file or environment have no effect and the reference stays valid until the
    // program's static objects are destroyed.
    static const OriginURL origin = resolve(webKey, 3000);
    return origin;
}

const OriginURL& api() {
    static const OriginURL origin = resolve(apiKey, 4318);
    return origin;
}

// Compares origins only, so path and user information play no part. Scheme and host ignore case,
// and a missing scheme or host on either side is no match.
bool isWeb(const OriginURL& web, const std::optional<std::string>& scheme,
           const std::optional<std::string>& host, std::optional<int> port) {
    if (!scheme || !host)
        return false;
    if (!web.scheme || lowered(*scheme) != lowered(*web.scheme))
        return false;
    if (!web.host || lowered(*host) != lowered(*web.host))
        return false;
    // The schemes are already known to be equal, so one default serves both sides. For https a
    // missing port, 0 and 443 all count as the same.
    const int defaultPort = lowered(*scheme) == "https" ? 443 : 80;
    const auto effective = [defaultPort](std::optional<int> p) {
        return (!p || *p == 0) ? defaultPort : *p;
    };
    return effective(port) == effective(web.port);
}

bool isWeb(const std::optional<std::string>& scheme, const std::optional<std::string>& host,
           std::optional<int> port) {
    return isWeb(web(), scheme, host, port);
}

bool isWeb(const std::optional<OriginURL>& url) {
    if (!url)
        return false;
    return isWeb(url->scheme, url->host, url->port);
}

// Only the hosts are compared, not the ports. With the two loopback defaults they are equal, so
// the path goes straight onto the API's origin at port 4318. With different hosts it goes onto the
// web origin under api/ instead.
OriginURL signInStart(const OriginURL& web, const OriginURL& api) {
    const auto webHost = lowered(web.host);
    const auto apiHost = lowered(api.host);
    if (webHost == apiHost)
        return api.appendingPathComponent("desktop/sign-in/google");
    return web.appendingPathComponent("api").appendingPathComponent("desktop/sign-in/google");
}

OriginURL signInStart() {
    return signInStart(web(), api());
}

} // namespace Origins

} // namespace korvu::service
