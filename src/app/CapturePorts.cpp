#include "app/CapturePorts.h"

#include "platform/audio/LinuxAudioDeviceDirectory.h"
#include "platform/capture/HeadlessScreenCapture.h"
#include "platform/displays/HeadlessShareableContent.h"
#include "platform/permissions/HeadlessPermissions.h"

namespace korvu {

AppDelegate::CapturePorts AppDelegate::CapturePorts::completed(CapturePorts ports) {
    if (!ports.permissions)
        ports.permissions = std::make_shared<platform::HeadlessPermissions>();
    if (!ports.shareableContent)
        ports.shareableContent = std::make_shared<platform::HeadlessShareableContent>();
    if (!ports.screenCapture)
        ports.screenCapture = std::make_shared<platform::HeadlessScreenCapture>();
    if (!ports.devices)
        ports.devices = std::make_shared<platform::LinuxAudioDeviceDirectory>();
    if (!ports.hostClock)
        ports.hostClock = std::make_shared<platform::media::SystemHostClock>();
    return ports;
}

} // namespace korvu
