/*
 * Instantiates the templated check for the real archive, which keeps that archive's header out of
 * ArchiveSelfTest.h.
 */
#include "audio/ArchiveSelfTest.h"

#include "audio/NativeRecordingArchive.h"

namespace korvu::audio {

void checkRecordingArchive() {
    detail::checkRecordingArchiveWith<NativeRecordingArchive>(
        TemporaryFolder::systemTemporaryDirectory());
}

} // namespace korvu::audio
