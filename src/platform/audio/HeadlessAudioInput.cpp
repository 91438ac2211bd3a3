#include "platform/audio/HeadlessAudioInput.h"

#include "core/Error.h"

namespace korvu::platform {

namespace {

class NoMicrophone final : public AudioInput::Engine {
public:
    bool setDevice(AudioDeviceNumber) override { return false; }
    std::optional<AudioInput::Format> inputFormat() override {
        // The format a desktop's default input would have; the start is what fails.
        return AudioInput::Format{48000, 1};
    }
    void installTap(std::uint32_t, AudioInput::Tap) override {}
    void removeTap() override {}
    void start() override { throw Error("KorvuAudio", 20, "this machine has no microphone"); }
    void stop() override {}
};

} // namespace

Task<bool> HeadlessAudioInput::requestAccess() {
    co_return true;
}

std::unique_ptr<AudioInput::Engine> HeadlessAudioInput::makeEngine() {
    return std::make_unique<NoMicrophone>();
}

} // namespace korvu::platform
