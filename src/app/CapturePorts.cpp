/*
 * Keeps the ports the caller gave and fills these seven only where null, so a test can fake some
 * and leave the rest.
 */
#include "app/CapturePorts.h"

#include "app/AppPorts.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"

namespace korvu {

// The defaults, service, upload and capture-file members pass through as given, even when empty.
AppDelegate::CapturePorts AppDelegate::CapturePorts::completed(CapturePorts ports) {
    if (!ports.permissions)
        ports.permissions = machine::permissions(ports.desktop);
    // Made anew on each such call, so sets completed separately get different queues.
    if (!ports.audioQueue)
        ports.audioQueue = std::make_shared<SerialQueue>("example.korvu.capture");
    if (!ports.shareableContent)
        ports.shareableContent = machine::shareableContent();
    if (!ports.screenCapture)
        ports.screenCapture = machine::screenCapture();
    if (!ports.devices)
        ports.devices = machine::soundServer();
    if (!ports.microphoneHolders)
        ports.microphoneHolders = machine::microphoneHolders();
    if (!ports.hostClock)
        ports.hostClock = std::make_shared<platform::media::SystemHostClock>();
    return ports;
}

} // namespace korvu
