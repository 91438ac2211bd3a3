#include "app/CapturePorts.h"

#include "platform/capture/HeadlessScreenCapture.h"
#include "platform/displays/HeadlessShareableContent.h"
#include "platform/linux/audio/AlsaMicrophoneHolders.h"
#include "platform/linux/audio/LinuxAudioDeviceDirectory.h"
#include "platform/linux/displays/DesktopShareableContent.h"
#include "platform/linux/screenshot/X11ScreenPermissions.h"
#include "platform/linux/sound/SoundServerCapture.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "platform/linux/sound/SoundServerPermissions.h"
#include "platform/permissions/HeadlessPermissions.h"

namespace korvu {

AppDelegate::CapturePorts AppDelegate::CapturePorts::completed(CapturePorts ports) {
    // The sound server's devices, or the kernel's listing while no server answers.
    std::shared_ptr<platform::sound::SoundServerDeviceDirectory> server;
    auto soundServer = [&] {
        if (!server)
            server = std::make_shared<platform::sound::SoundServerDeviceDirectory>(
                std::make_shared<platform::LinuxAudioDeviceDirectory>());
        return server;
    };
    const bool needsServer = !ports.permissions || !ports.shareableContent ||
                             !ports.screenCapture || !ports.devices || !ports.microphoneHolders;
    const bool recordsFromServer = needsServer && soundServer()->connected();

    if (!ports.permissions) {
        auto headless = std::make_shared<platform::HeadlessPermissions>();
        if (recordsFromServer)
            ports.permissions =
                std::make_shared<platform::sound::SoundServerPermissions>(server, headless);
        else
            ports.permissions = headless;
        if (ports.desktop)
            ports.permissions =
                std::make_shared<platform::X11ScreenPermissions>(std::move(ports.permissions));
    }
    if (!ports.shareableContent) {
        if (recordsFromServer)
            ports.shareableContent = std::make_shared<platform::DesktopShareableContent>();
        else
            ports.shareableContent = std::make_shared<platform::HeadlessShareableContent>();
    }
    if (!ports.screenCapture) {
        if (recordsFromServer)
            ports.screenCapture = std::make_shared<platform::sound::SoundServerCapture>();
        else
            ports.screenCapture = std::make_shared<platform::HeadlessScreenCapture>();
    }
    if (!ports.devices)
        ports.devices = soundServer();
    if (!ports.microphoneHolders)
        ports.microphoneHolders = std::make_shared<platform::sound::SoundServerMicrophoneHolders>(
            soundServer(), std::make_shared<platform::AlsaMicrophoneHolders>());
    if (!ports.hostClock)
        ports.hostClock = std::make_shared<platform::media::SystemHostClock>();
    return ports;
}

} // namespace korvu
