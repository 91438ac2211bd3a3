#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvu::service {

// A URL kept exactly as written, with the generic parts (RFC 3986) the origin rules read.
struct OriginURL {
    std::string text;                  // as written
    std::optional<std::string> scheme; // as written, without ":"
    std::optional<std::string> host;   // as written; IPv6 literals keep their brackets
    std::optional<int> port;           // none when absent or empty

    // None when the text is not a URL: characters outside those a URI may hold (white space,
    // controls, non-ASCII), a malformed scheme, authority or port.
    static std::optional<OriginURL> parse(std::string_view text);

    // The URL with one path component appended ("a/b" appends two), a "/" put between.
    OriginURL appendingPathComponent(std::string_view component) const;

    bool operator==(const OriginURL&) const = default;
};

// The two origins of the Korvu service: the web origin (workspace page, browser sign-in) and the
// API origin.
//
// Their values come from the application information file `<executable's folder>/korvu-info.json`,
// a JSON object with the text members "KorvuWebURL" and "KorvuAPIURL"; an environment variable of
// the same name, when set, replaces the file's value. A missing value gives the loopback
// default: http://127.0.0.1:3000 (web) and http://127.0.0.1:4318 (API). A value that is present
// but unusable is never replaced by the default: the application refuses to start (see
// `problems`). Both are resolved once, at first use, and fixed for the life of the process.
namespace Origins {

inline constexpr std::string_view webKey = "KorvuWebURL";
inline constexpr std::string_view apiKey = "KorvuAPIURL";
inline constexpr std::string_view infoFileName = "korvu-info.json";

const OriginURL& web();
const OriginURL& api();

// Whether a page or frame of that scheme, host and port belongs to the web origin.
bool isWeb(const std::optional<std::string>& scheme, const std::optional<std::string>& host,
           std::optional<int> port);
bool isWeb(const std::optional<OriginURL>& url);

// Where the browser sign-in starts.
OriginURL signInStart();
OriginURL signInStart(const OriginURL& web, const OriginURL& api);

// The rules behind the members above, with their inputs given.

// The application information: the file's object (an empty object when the file is missing or
// unusable), each key replaced by the environment's value when `getenv` gives one.
using Getenv = std::function<const char*(const char*)>;
nlohmann::json applicationInfo(const std::filesystem::path& file, const Getenv& getenv);
// applicationInfo of the file beside the executable and the process environment.
nlohmann::json applicationInfo();

// The usable URL under `key`: text, trimmed, one trailing "/" dropped, parsed, with scheme
// https, or http for a loopback host only (any case), and a host. None otherwise.
std::optional<OriginURL> configured(const nlohmann::json& info, std::string_view key);
// Why the value under `key` cannot be used ("KorvuAPIURL is not an http or https URL"); none
// when it is absent or usable.
std::optional<std::string> problem(const nlohmann::json& info, std::string_view key);
// Why an information file that is there cannot be used (not a regular file, unreadable, not a
// JSON object within the document bounds); none when it is missing or usable.
std::optional<std::string> infoFileProblem(const std::filesystem::path& file);
// The problems of the process's information file and of both keys in its application
// information.
std::vector<std::string> problems();

bool isWeb(const OriginURL& web, const std::optional<std::string>& scheme,
           const std::optional<std::string>& host, std::optional<int> port);

} // namespace Origins

} // namespace korvu::service
