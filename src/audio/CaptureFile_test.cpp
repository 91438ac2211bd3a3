/*
 * Writes capture files through CaptureFile, then reopens them with libsndfile and compares the
 * header and every sample with values computed again from frame number and channel. Files are read
 * back only after their writer has closed or died, because frames may wait in memory until a
 * round, a full gathering buffer or the close. Tests that depend on when a round happens pass
 * their own DiskSync with a one-hour interval and call syncNow(). Tests that need a file size
 * limit or a killed writer run it in a forked child and judge it from the parent.
 */
#include "audio/CaptureFile.h"
#include "core/Error.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvu::audio {
namespace {

class CaptureFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array, copied
        // to folder only afterwards.
        char pattern[] = "/tmp/korvu-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
};

// Opens a finished file for reading. A failed open leaves file null, so callers check it before
// calling frames().
struct Reader {
    explicit Reader(const std::filesystem::path& path) {
        file = sf_open(path.c_str(), SFM_READ, &info);
    }
    ~Reader() {
        if (file != nullptr)
            sf_close(file);
    }
    // With normalisation off, PCM samples come back as their own integer values: a stored -14400
    // reads as -14400.0 and compares directly with value().
    std::vector<double> frames() {
        std::vector<double> all(static_cast<std::size_t>(info.frames * info.channels));
        // Doubles read back every stored type exactly (integers scaled by their full scale).
        sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
        const sf_count_t got = sf_readf_double(file, all.data(), info.frames);
        // If fewer frames can be read than the header names, the result shrinks and the size check
        // in expectContent() fails.
        all.resize(static_cast<std::size_t>(got * info.channels));
        return all;
    }
    SF_INFO info{};
    SNDFILE* file = nullptr;
};

// Frame-interleaved test values of a type: frame f, channel c.
double value(CommonFormat type, std::size_t f, std::uint32_t c) {
    // Frame 100 of channel 1 gives 3 - 48 + 0.25 = -44.75, stored as -13425 in the integer types
    // and -0.69921875 in the float types. Steps of a quarter times 300 are whole numbers that fit
    // 16 bits here, and divided by 64 they are exact in a 32-bit float, so results can be compared
    // for equality. The quarter per channel exposes swapped channels, and the period of 97 divides
    // none of the buffer lengths used, so a dropped buffer shifts the values.
    const double v = static_cast<double>(f % 97) - 48.0 + 0.25 * c;
    switch (type) {
    case CommonFormat::int16:
    case CommonFormat::int32:
        return std::round(v * 300);
    default:
        return v / 64.0;
    }
}

// T must be the C++ type of the buffer's commonFormat, as the planes are cast to it unchecked.
// `first` is the file-wide number of the buffer's frame 0, which lets the values run on from one
// buffer to the next.
template <typename T> void fill(PcmBuffer& buffer, std::size_t first) {
    const AudioFormat& format = buffer.format();
    const auto frames = static_cast<std::size_t>(buffer.frameLength());
    for (std::size_t f = 0; f < frames; ++f)
        for (std::uint32_t c = 0; c < format.channels; ++c) {
            const auto v = static_cast<T>(value(format.commonFormat, first + f, c));
            if (format.interleaved)
                static_cast<T*>(buffer.planeData(0))[f * format.channels + c] = v;
            else
                static_cast<T*>(buffer.planeData(c))[f] = v;
        }
}

PcmBuffer makeBuffer(const AudioFormat& format, std::size_t frames, std::size_t first) {
    PcmBuffer buffer(format, static_cast<std::int64_t>(frames));
    // fill() loops over frameLength(), so the length has to be set before it runs.
    buffer.setFrameLength(static_cast<std::int64_t>(frames));
    switch (format.commonFormat) {
    case CommonFormat::float32:
        fill<float>(buffer, first);
        break;
    case CommonFormat::float64:
        fill<double>(buffer, first);
        break;
    case CommonFormat::int16:
        fill<std::int16_t>(buffer, first);
        break;
    case CommonFormat::int32:
        fill<std::int32_t>(buffer, first);
        break;
    case CommonFormat::other:
        break;
    }
    return buffer;
}

void writeAny(CaptureFile& file, const AudioFormat& format, std::size_t buffers,
              std::size_t frames) {
    for (std::size_t b = 0; b < buffers; ++b)
        file.write(makeBuffer(format, frames, b * frames));
}

// The ASSERT checks leave only this helper, not the calling test. The frame count is asserted
// before the samples are compared because the loop indexes by totalFrames.
void expectContent(const std::filesystem::path& path, const AudioFormat& format, int subformat,
                   std::size_t totalFrames) {
    const double rate = format.sampleRate;
    const std::uint32_t channels = format.channels;
    const CommonFormat type = format.commonFormat;
    Reader reader(path);
    ASSERT_NE(reader.file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(reader.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
    EXPECT_EQ(reader.info.format & SF_FORMAT_SUBMASK, subformat);
    EXPECT_EQ(reader.info.samplerate, static_cast<int>(rate));
    EXPECT_EQ(reader.info.channels, static_cast<int>(channels));
    ASSERT_EQ(reader.info.frames, static_cast<sf_count_t>(totalFrames));
    const auto all = reader.frames();
    ASSERT_EQ(all.size(), totalFrames * channels);
    for (std::size_t f = 0; f < totalFrames; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            ASSERT_EQ(all[f * channels + c], value(type, f, c)) << "frame " << f << " ch " << c;
}

struct FormatCase {
    AudioFormat format;
    int subformat;
};

// The entries take both paths of CaptureFile::write(): mono and interleaved buffers are appended
// in one piece, while planar ones with two or three channels are woven together sample by sample.
const std::vector<FormatCase> formatCases = {
    {{48000, 1, CommonFormat::float32, false}, SF_FORMAT_FLOAT},
    {{48000, 2, CommonFormat::float32, false}, SF_FORMAT_FLOAT},
    {{44100, 2, CommonFormat::float32, true}, SF_FORMAT_FLOAT},
    {{24000, 1, CommonFormat::float64, false}, SF_FORMAT_DOUBLE},
    {{16000, 2, CommonFormat::int16, true}, SF_FORMAT_PCM_16},
    {{48000, 3, CommonFormat::int16, false}, SF_FORMAT_PCM_16},
    {{96000, 2, CommonFormat::int32, false}, SF_FORMAT_PCM_32},
};

TEST_F(CaptureFileTest, StoresEveryFormatUnchangedAndInterleaved) {
    for (const auto& c : formatCases) {
        const auto path = folder / "capture.caf";
        {
            // The inner scope closes the file before it is read. Its 2400 frames take at most
            // 19200 bytes, far below the gathering size, so the writer never flushes them itself
            // before the close.
            auto file = CaptureFile::open(path, c.format);
            writeAny(*file, c.format, 5, 480);
            EXPECT_EQ(file->framesWritten(), 5 * 480);
        }
        SCOPED_TRACE(testing::Message() << c.format.sampleRate << " Hz, " << c.format.channels);
        expectContent(path, c.format, c.subformat, 5 * 480);
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// Frames gathered over many writes and handed to the file by the writer, by a round in
// between and by the close read back whole and in order.
TEST_F(CaptureFileTest, LongCapturesReadBackWholeInOrder) {
    for (const auto& c : formatCases) {
        SCOPED_TRACE(testing::Message() << c.format.sampleRate << " Hz, " << c.format.channels);
        const auto path = folder / "long.caf";
        {
            // Declared before file, so that file is destroyed first and finishes with its sync job
            // while the DiskSync still exists.
            DiskSync sync(std::chrono::hours(1)); // rounds only when asked
            auto file = CaptureFile::open(path, c.format, &sync);
            // With three 16-bit channels a buffer is 28800 bytes, so the writer flushes after the
            // 10th, the round takes the next four, the writer flushes again after the 24th and
            // 34th, and the close writes the last six.
            for (std::size_t b = 0; b < 40; ++b) {
                file->write(makeBuffer(c.format, 4800, b * 4800));
                if (b == 13)
                    sync.syncNow();
            }
        }
        expectContent(path, c.format, c.subformat, 40 * 4800);
    }
}

// A write that fails, whether the writer's own or a round's, is thrown by the writer's next
// call and by every call after it.
TEST_F(CaptureFileTest, AFailedWriteIsThrownByEveryLaterWrite) {
    struct Case {
        const char* name;
        bool round; // the round writes what was gathered, and fails
    };
    for (const Case c : {Case{"the writer's", false}, Case{"a round's", true}}) {
        SCOPED_TRACE(c.name);
        // The size limit applies to a whole process and its lowered hard limit cannot normally be
        // raised again, so the case runs in a child. The child leaves through _exit, which skips
        // the fixture's TearDown and the remaining tests.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The file may not grow past 64 KiB: writes beyond fail (EFBIG), not the process.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{64 * 1024, 64 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(10);
            try {
                const AudioFormat stereo = AudioFormat::floatNonInterleaved(48000, 2);
                DiskSync sync(std::chrono::hours(1));
                auto file = CaptureFile::open(folder / "full.caf", stereo, &sync);
                int failedAt = -1;
                for (int b = 0; b < 40 && failedAt < 0; ++b) {
                    try {
                        // A buffer is 4800 x 2 x 4 = 38400 bytes. Seven make 268800, the first
                        // total to reach the 262144 that triggers the writer's own write, hence b
                        // = 6. Three make 115200, already over the 65536-byte limit, so the round
                        // after b = 2 fails and b = 3 throws before taking any frames.
                        file->write(makeBuffer(stereo, 4800, 0));
                    } catch (const Error& error) {
                        if (error.domain() != "sndfile")
                            _exit(11);
                        failedAt = b;
                    }
                    if (c.round && b == 2)
                        sync.syncNow();
                }
                // Three buffers are past the limit: the round's write fails and the next call
                // throws; the writer's own first write comes with the gathered quarter MiB.
                if (failedAt != (c.round ? 3 : 6))
                    _exit(20 + failedAt);
                try {
                    // So few frames would only be gathered, not written, so this call throws
                    // because of the kept failure and not because of a new one.
                    file->write(makeBuffer(stereo, 480, 0));
                    _exit(12);
                } catch (const Error&) {
                }
                _exit(0);
            } catch (...) {
                _exit(13);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // Status 10 means the limit could not be set, 11 a wrong error domain, 12 that the later
        // write did not throw, 13 another exception. Otherwise it is 20 plus the index of the
        // failing buffer, so 19 means that no write failed.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A recording killed without closing its file: the header names every frame written before
// the last sync round, and only those (the header is not rewritten on each write).
TEST_F(CaptureFileTest, FileOfAKilledWriterReadsBackUpToItsLastSyncRound) {
    for (const auto& c : formatCases) {
        SCOPED_TRACE(testing::Message() << c.format.sampleRate << " Hz, " << c.format.channels);
        const auto path = folder / "killed.caf";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                DiskSync sync(std::chrono::hours(1)); // rounds only when asked
                auto file = CaptureFile::open(path, c.format, &sync);
                // These 3087 frames stay below the gathering size in every format, so it is the
                // round that puts them in the file.
                writeAny(*file, c.format, 7, 441);
                sync.syncNow();
                // These 300 frames are only gathered in memory and are lost with the process,
                // which is why 7 x 441 frames are expected.
                file->write(makeBuffer(c.format, 300, 7 * 441));
                if (::write(ready[1], "r", 1) != 1)
                    _exit(3);
                // Waits to be killed with the file still open; returning would run the destructor,
                // which writes the gathered frames.
                for (;;)
                    pause();
            } catch (...) {
                _exit(2);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child has done its round and its last write. If the child ends early
        // the read returns 0, but only because the parent has closed its own writing end.
        const bool wrote = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(wrote) << "the writer ended early, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status));
        expectContent(path, c.format, c.subformat, 7 * 441);
    }
}

TEST_F(CaptureFileTest, ReplacesAFileOfTheSameName) {
    const auto path = folder / "microphone.caf";
    const AudioFormat mono = AudioFormat::floatNonInterleaved(48000, 1);
    // The temporary CaptureFile is destroyed at the end of the statement, so the first file is
    // closed before the second open. Its 9600 frames would show if the shorter file did not fully
    // replace it.
    CaptureFile::open(path, mono)->write(makeBuffer(mono, 9600, 0));
    CaptureFile::open(path, mono)->write(makeBuffer(mono, 480, 0));
    expectContent(path, mono, SF_FORMAT_FLOAT, 480);
}

TEST_F(CaptureFileTest, RefusesWhatItCannotStore) {
    struct Case {
        const char* name;
        double rate;
        std::uint32_t channels;
        CommonFormat type;
    };
    const std::vector<Case> cases = {
        {"other sample type", 48000, 1, CommonFormat::other},
        {"no channels", 48000, 0, CommonFormat::float32},
        {"rate not a number", std::numeric_limits<double>::quiet_NaN(), 1, CommonFormat::float32},
        {"rate infinite", std::numeric_limits<double>::infinity(), 1, CommonFormat::float32},
        {"rate zero", 0, 1, CommonFormat::float32},
        {"rate negative", -48000, 1, CommonFormat::float32},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(CaptureFile::open(folder / "x.caf", {c.rate, c.channels, c.type, false}),
                     Error)
            << c.name;
    }
    try {
        // The format is valid here, so open() gets past its own checks and fails on creating the
        // file, which gives a POSIX error instead of one from the sndfile domain.
        CaptureFile::open(folder / "missing" / "x.caf", AudioFormat::floatNonInterleaved(48000, 1));
        FAIL() << "opened a file in a missing folder";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "POSIX");
        EXPECT_EQ(error.code(), ENOENT);
    }
}

TEST_F(CaptureFileTest, RefusesABufferOfAnotherFormat) {
    const AudioFormat stereo = AudioFormat::floatNonInterleaved(48000, 2);
    auto file = CaptureFile::open(folder / "x.caf", stereo);
    // Each entry differs from the file's format in just one compared property: channel count,
    // rate, then sample type.
    const std::vector<AudioFormat> others = {
        AudioFormat::floatNonInterleaved(48000, 1),
        AudioFormat::floatNonInterleaved(44100, 2),
        {48000, 2, CommonFormat::int16, false},
    };
    for (const auto& other : others)
        EXPECT_THROW(file->write(makeBuffer(other, 480, 0)), Error);
    // The format is checked before any frame is taken, so refused buffers leave the count at zero
    // and the file usable.
    EXPECT_EQ(file->framesWritten(), 0);
    // The same format interleaved is the file's format.
    file->write(makeBuffer({48000, 2, CommonFormat::float32, true}, 480, 0));
    EXPECT_EQ(file->framesWritten(), 480);
}

} // namespace
} // namespace korvu::audio
