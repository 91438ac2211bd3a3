/*
 * Cuts the next upload batch out of a growing recording and sends it. cut() settles the block
 * count from the level records and the bytes on disk, reads the audio, converts it if the upload
 * layout differs, and fills a request that send() maps onto the service call options. After a
 * failure, shrinksBatch() tells whether smaller batches are worth trying. No state is kept here:
 * progress comes in through Input, and the caller advances it between cuts.
 */
#include "service/AudioUploadBatch.h"

#include "audio/AudioUploadBody.h"
#include "core/Error.h"
#include "service/LocalAPI.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace korvu::service {

using audio::AudioLayout;
using audio::AudioUploadBody;

namespace {

// Reads exactly `size` bytes at `offset` into `out`; a short read is a corrupt file.
void readExactly(int fd, std::uint8_t* out, std::size_t size, std::int64_t offset) {
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. The
    // explicit offset leaves the descriptor's own file position alone.
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got,
                                  static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error::posix(errno, "read of the track file");
        if (n == 0)
            throw AudioUploadBody::corruptFile("the track file is shorter than its blocks");
        got += static_cast<std::size_t>(n);
    }
}

} // namespace

std::int64_t AudioUploadBatch::lagMs(std::int64_t availableTrackBytes, std::int64_t sentBlocks) {
    // A track holds 32 bytes per millisecond, so a block of 3200 bytes is 100 ms. The min keeps
    // the result from going negative when more blocks are confirmed than lie on disk: 9600 bytes
    // with 5 blocks sent gives 0. Fractions are dropped, so 100 bytes left give 3.
    return (availableTrackBytes - std::min(availableTrackBytes, sentBlocks * trackBlockBytes)) / 32;
}

std::string AudioUploadBatch::audioPath(const std::string& meetingId) {
    return "/meetings/" + LocalAPI::pathSegment(meetingId) + "/audio";
}

std::string AudioUploadBatch::statePath(const std::string& meetingId) {
    return "/meetings/" + LocalAPI::pathSegment(meetingId) + "/upload-state";
}

AudioUploadRequest AudioUploadBatch::stateQuery(const std::string& meetingId) {
    return AudioUploadRequest{.path = statePath(meetingId), .method = "GET"};
}

AudioUploadBatch::Cut AudioUploadBatch::cut(int trackFile, const Input& in) {
    const std::int64_t remaining = in.availableBlocks - in.sentBlocks;
    // A batchFrames below 1 still allows one block, and the blocks left cap the rest: 10 wanted
    // with 3 remaining gives 3.
    const std::int64_t most = std::min<std::int64_t>(std::max(in.batchFrames, 1), remaining);
    const auto levels = AudioUploadBody::levelsRecords(in.levelsSource, in.sentBlocks, most);

    // Without level records the block goes alone and carries no levels, so missing levels slow the
    // upload down but do not stop it.
    std::int64_t n = 1;
    if (levels) {
        n = std::min(most, levels->count);
        // A last block only partly on disk always rides alone.
        if (n >= 2 && (in.sentBlocks + n) * trackBlockBytes > in.availableTrackBytes)
            n -= 1;
    }

    // Both ends are clamped to the bytes on disk, which is what makes a partial block short: block
    // 5 of a 16100-byte track runs from 16000 to 16100, so perTrack is 100.
    const std::int64_t from = std::min(in.availableTrackBytes, in.sentBlocks * trackBlockBytes);
    const std::int64_t to = std::min(in.availableTrackBytes, (in.sentBlocks + n) * trackBlockBytes);
    const std::int64_t perTrack = to - from;
    if (perTrack <= 0)
        throw AudioUploadBody::corruptFile("no audio on disk for block " +
                                           std::to_string(in.sentBlocks));

    const std::int64_t fileBlock = audio::blockBytes(in.sourceLayout);
    const std::int64_t offset = in.sentBlocks * fileBlock;
    http::Bytes read;
    if (in.sourceLayout == AudioLayout::tracks && perTrack % trackBlockBytes != 0) {
        // The batch ends inside a block: each track's bytes sit at their own offset, so read
        // the whole blocks in one piece and the last block's microphone and call apart.
        const std::int64_t whole = perTrack / trackBlockBytes;
        const std::int64_t part = perTrack % trackBlockBytes;
        read.resize(static_cast<std::size_t>(perTrack * 2));
        // With 5 blocks sent and 100 bytes of the sixth on disk, whole is 0 and part is 100: the
        // microphone is read from 32000 and the call from 35200, giving a body of 200 bytes.
        readExactly(trackFile, read.data(), static_cast<std::size_t>(whole * fileBlock), offset);
        const std::int64_t last = offset + whole * fileBlock;
        std::uint8_t* out = read.data() + whole * fileBlock;
        readExactly(trackFile, out, static_cast<std::size_t>(part), last);
        readExactly(trackFile, out + part, static_cast<std::size_t>(part), last + trackBlockBytes);
    } else {
        // Here the wanted bytes are contiguous: whole blocks of either layout, or a mixed file,
        // which has a single stream and may end anywhere.
        const std::int64_t tracks = in.sourceLayout == AudioLayout::tracks ? 2 : 1;
        read.resize(static_cast<std::size_t>(perTrack * tracks));
        readExactly(trackFile, read.data(), read.size(), offset);
    }

    Cut cut;
    cut.frames = n;
    AudioUploadRequest& r = cut.request;
    r.path = audioPath(in.meetingId);
    r.method = "POST";
    // The same layout goes as read: no copy of the block.
    r.body = in.sourceLayout == in.layout
                 ? std::move(read)
                 : AudioUploadBody::requestBody(read, in.sourceLayout, in.layout);
    r.sequence = in.sentBlocks;
    if (levels) {
        r.levels = std::move(levels->hex);
        // Each block has two level bytes, four hex digits. The records may cover a block that was
        // dropped from the batch above, so 24 digits for six blocks are cut to 20 when five go.
        r.levels->resize(static_cast<std::size_t>(n) * 4);
    }
    // Counted from the first block of this batch, so the audio being sent is still part of the
    // lag.
    r.lagMs = lagMs(in.availableTrackBytes, in.sentBlocks);
    r.microphone = in.microphone;
    r.health = in.health;
    if (in.layout == AudioLayout::tracks)
        r.layout = AudioLayout::tracks;
    return cut;
}

Task<http::Bytes> AudioUploadBatch::send(AudioUploadRequest request, ApiTransport* session) {
    LocalAPI::CallOptions options;
    options.body = std::move(request.body);
    options.sequence = request.sequence;
    options.levels = std::move(request.levels);
    options.lagMs = request.lagMs;
    options.microphone = std::move(request.microphone);
    options.health = std::move(request.health);
    options.audioLayout = request.layout;
    options.timeout = requestTimeout;
    // The service places a batch by its sequence, so a batch sent twice lands once: the
    // upload keeps its warm connections.
    options.idempotent = true;
    options.session = session != nullptr ? session : &LocalAPI::audioSession();
    http::Bytes reply = co_await LocalAPI::call(std::move(request.path), std::move(request.method),
                                                std::move(options));
    co_return reply;
}

bool AudioUploadBatch::shrinksBatch(const std::exception_ptr& error, std::int64_t frames) {
    // A single block cannot be made smaller, so its refusal is left for the caller to handle.
    if (frames < 2 || !error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // The domain is checked as well as the number, because a 413 from another domain is not a
        // refusal by the service.
        if (e.domain() != LocalAPI::errorDomain || (e.code() != 400 && e.code() != 413))
            return false;
        const auto code = LocalAPI::code(e);
        // A refusal without a readable code counts as one about size; only the known layout codes
        // rule shrinking out.
        return !code ||
               std::find(layoutCodes.begin(), layoutCodes.end(), *code) == layoutCodes.end();
    } catch (...) {
        // Swallows just this rethrown error, cancellation included; the caller still holds the
        // exception pointer.
        return false;
    }
}

} // namespace korvu::service
