#pragma once

#include "platform/accessibility/AccessibilityElements.h"
#include "platform/audio/AudioInput.h"
#include "platform/audio/MicrophoneHolders.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/displays/ShareableContent.h"
#include "platform/permissions/Permissions.h"

#include <memory>

namespace korvu {

namespace platform {
class XcbConnection;
namespace sound {
class SoundServerDeviceDirectory;
}
} // namespace platform

// This machine's implementations, each made once and handed to every part of the process that
// asks while any of them still holds it: the capture, dictation, meeting detection, the page's
// status and the modes all see the same objects, so they agree on what the machine allows, and
// the process keeps one sound-server connection for its device list and one X connection for
// the ports that only ask and read. (The bar's panels, the hot keys and the clipboard watch
// their own events on connections of their own.) Made in AppPorts.cpp.
namespace machine {

// The X display ($DISPLAY) over one connection; none when none answers.
std::shared_ptr<platform::XcbConnection> xDisplay();
// The sound server's devices; the kernel's listing while no server answers.
std::shared_ptr<platform::sound::SoundServerDeviceDirectory> soundServer();
// What may be captured: the sound server's answer where one answers, else the device nodes';
// with `desktop` also the X display's answer for the screen.
std::shared_ptr<platform::Permissions> permissions(bool desktop);
// The displays: the X display's outputs where a display or a sound server answers (one
// virtual display records the audio without a screen), else none.
std::shared_ptr<platform::ShareableContent> shareableContent();
// The call audio and microphone: the sound server's where one answers.
std::shared_ptr<platform::ScreenCapture> screenCapture();
// Who records from a microphone: the server's record streams, else the kernel's device users.
std::shared_ptr<const platform::MicrophoneHolders> microphoneHolders();
// Dictation's microphone: the sound server's where one answers.
std::shared_ptr<platform::AudioInput> microphone();
// Other applications' trees through the accessibility bus; the headless ones without it.
std::shared_ptr<platform::AccessibilityElements> accessibility();

} // namespace machine

} // namespace korvu
