#pragma once

#include "core/async/Task.h"
#include "core/http/Request.h"
#include "dictation/DictationStream.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {
class Accessibility;
class AudioInput;
class FocusedElement;
class FrontmostApplication;
class KeySynthesizer;
class Pasteboards;
} // namespace korvu::platform
namespace korvu::service {
class ApiTransport;
}

namespace korvu::dictation {

// What a dictation controller is built from. The application fills in this machine's
// implementations; tests give fakes. Every port must be set.
struct DictationPorts {
    using Seconds = std::chrono::duration<double>;
    // One request to the service's API; the body of a 2xx reply, throws otherwise.
    using Call = std::function<Task<http::Bytes>(std::string path, std::string method,
                                                 std::optional<http::Bytes> body, Seconds timeout,
                                                 std::optional<std::string> dictationId)>;

    std::shared_ptr<platform::AudioInput> audioInput;
    std::shared_ptr<platform::Pasteboards> pasteboards;
    std::shared_ptr<platform::KeySynthesizer> keys;
    std::shared_ptr<platform::FocusedElement> focus;
    std::shared_ptr<platform::FrontmostApplication> frontmost;
    std::shared_ptr<platform::Accessibility> accessibility;
    // Requests and the audio stream's chunks go through `session` (null: the shared session
    // for requests, the audio session for the stream) unless `call` or `streamTransport` is
    // given.
    service::ApiTransport* session = nullptr;
    Call call;
    std::function<DictationStream::Transport(const std::string& dictationId)> streamTransport;
    // This process's id, to tell whether it is the frontmost application; 0: getpid().
    int ownProcessId = 0;
};

} // namespace korvu::dictation
