// Demuxer_t on local files: the strategy choice, opening on demand, the close / reopen /
// persist / release states, readers of one container, and metadata that does not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <typeinfo>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DemuxTestSupport.h"
#include "base/string/WStrToStr.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff::test {
namespace {

using namespace video::ffmpeg;
using Reader_t = std::unique_ptr<Demuxer_t::StreamReader_t>;

struct Choice_t {
    char const* location;
    int flags;
    DemuxerStrategyKind_t kind;
};

TEST(DemuxerStrategyChoice, FollowsTheLocationPrefixAndTheFormatsOwnInput) {
    Choice_t const cases[] = {
        {"https://127.0.0.1/a.mp4", 0, DemuxerStrategyKind_t::RemoteFile},
        {"http://127.0.0.1/a.mp4", 0, DemuxerStrategyKind_t::RemoteFile},
        {"HTTPS://127.0.0.1/a.mp4", 0, DemuxerStrategyKind_t::General},      // case-sensitive
        {"Http://127.0.0.1/a.mp4", 0, DemuxerStrategyKind_t::General},
        {"/media/http://a.mp4", 0, DemuxerStrategyKind_t::General},          // only at position 0
        {" http://127.0.0.1/a.mp4", 0, DemuxerStrategyKind_t::General},
        {"/media/a.mp4", 0, DemuxerStrategyKind_t::General},
        {"/media/img%03d.png", AVFMT_NOFILE, DemuxerStrategyKind_t::RemoteStream},  // own input first
        {"http://127.0.0.1/img%03d.png", AVFMT_NOFILE, DemuxerStrategyKind_t::RemoteStream},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ChooseDemuxerStrategy(c.location, c.flags), c.kind) << c.location;
    }
}

TEST(DemuxerStrategyChoice, RealContainersGetTheirStrategy) {
    auto file = DemuxerOn(MediaPath("h264_aac.mp4"));
    auto fileReader = Demuxer_t::VideoStreamReader(file);
    EXPECT_EQ(typeid(*file->Strategy()), typeid(DemuxerStrategyGeneral_t));
    auto sequence = DemuxerOn(MediaPath("seq/img%03d.png"));
    auto sequenceReader = Demuxer_t::VideoStreamReader(sequence);
    EXPECT_EQ(typeid(*sequence->Strategy()), typeid(DemuxerStrategyRemoteStream_t));
}

TEST(Demuxer, OpensOnTheFirstReaderOnly) {
    auto demuxer = DemuxerOn(MediaPath("h264_aac.mp4"));
    EXPECT_FALSE(demuxer->FormatContext());
    EXPECT_EQ(demuxer->Strategy(), nullptr);
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(demuxer->FormatContext());
    EXPECT_NE(demuxer->Strategy(), nullptr);
}

TEST(Demuxer, BuiltOnAHandleIsOpenFromTheStart) {
    auto handle = std::make_shared<AVFormatContextHandle_t>(MediaPath("h264_aac.mp4"), AVFormatContextOptions_t{});
    auto metadata = std::shared_ptr<video::FileMetadataIntf_t>(RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata());
    auto demuxer = std::make_shared<Demuxer_t>(handle, metadata);
    ASSERT_TRUE(demuxer->FormatContext());
    EXPECT_EQ(&*demuxer->FormatContext(), &handle->FormatContext());
    EXPECT_EQ(demuxer->Strategy(), nullptr);
    EXPECT_THROW(Demuxer_t(nullptr, metadata), base::memory::bad_chk_shared_ptr);
}

TEST(Demuxer, MissingStreamGivesNoReaderButLeavesTheContainerOpen) {
    auto demuxer = DemuxerOn(MediaPath("video_only.mp4"));
    EXPECT_EQ(Demuxer_t::AudioStreamReader(demuxer), nullptr);
    EXPECT_TRUE(demuxer->FormatContext());
    EXPECT_FALSE(demuxer->HasReaders());
    EXPECT_EQ(Demuxer_t::AudioStreamReader(nullptr), nullptr);
}

// The stream index comes from metadata: one that is out of the container's table or names a
// stream of the other kind gives no reader.
TEST(Demuxer, MetadataNamingAWrongStreamGivesNoReader) {
    std::string const file = MediaPath("h264_aac.mp4");
    int const audio = StreamOfKind(file, AVMEDIA_TYPE_AUDIO);
    for (int index : {audio, 7, -1}) {
        SCOPED_TRACE(index);
        auto handle = std::make_shared<AVFormatContextHandle_t>(file, AVFormatContextOptions_t{});
        video::VideoInfo_t info;
        info.streamIndex = index;
        auto metadata = std::make_shared<video::FileMetadata_t>(base::string::StrToWStr(file),
                                                                std::make_unique<video::VideoMetadata_t>(info), nullptr);
        auto demuxer = std::make_shared<Demuxer_t>(handle, metadata);
        LogCapture log;
        EXPECT_EQ(Demuxer_t::VideoStreamReader(demuxer), nullptr);
        EXPECT_FALSE(demuxer->HasReaders());
        EXPECT_EQ(log.Count("no video stream of the container"), 1) << log.Dump();
    }
}

// Closed -> open -> closed by the last reader -> reopened, starting again at the first packet.
TEST(Demuxer, LastReaderClosesAndANewReaderReopensAtTheStart) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const video = OfStream(ContainerPackets(file), StreamOfKind(file, AVMEDIA_TYPE_VIDEO));
    auto demuxer = DemuxerOn(file);
    {
        auto reader = Demuxer_t::VideoStreamReader(demuxer);
        for (int i = 0; i < 20; ++i) reader->NextPacket();
        EXPECT_GT(reader->CurrentTime(), 0.0);
    }
    EXPECT_FALSE(demuxer->FormatContext());
    EXPECT_EQ(demuxer->Strategy(), nullptr);
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    auto first = reader->NextPacket();
    EXPECT_EQ(Describe(first.get()), video.front());
}

TEST(Demuxer, PersistKeepsTheContainerUntilReleased) {
    auto demuxer = DemuxerOn(MediaPath("h264_aac.mp4"));
    EXPECT_FALSE(demuxer->PersistConnections());  // closed: nothing to keep, the flag stays clear
    {
        auto reader = Demuxer_t::VideoStreamReader(demuxer);
    }
    EXPECT_FALSE(demuxer->FormatContext());

    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    EXPECT_TRUE(demuxer->PersistConnections());
    reader.reset();
    EXPECT_TRUE(demuxer->FormatContext());
    EXPECT_TRUE(demuxer->PersistConnections());

    // With a reader alive, releasing only withdraws the flag; the last reader then closes.
    reader = Demuxer_t::VideoStreamReader(demuxer);
    demuxer->ReleaseUnusedConnections();
    EXPECT_TRUE(demuxer->FormatContext());
    reader.reset();
    EXPECT_FALSE(demuxer->FormatContext());

    reader = Demuxer_t::VideoStreamReader(demuxer);
    demuxer->PersistConnections();
    reader.reset();
    demuxer->ReleaseUnusedConnections();
    EXPECT_FALSE(demuxer->FormatContext());
}

// Releasing the audio reader destroys what was queued for it; the video reader keeps the
// container open.
TEST(Demuxer, ReleasingOneStreamClearsItsQueueOnly) {
    auto demuxer = DemuxerOn(MediaPath("h264_aac.mp4"));
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    auto audio = Demuxer_t::AudioStreamReader(demuxer);
    for (int i = 0; i < 30; ++i) video->NextPacket();
    auto strategy = std::dynamic_pointer_cast<DemuxerStrategyGeneral_t>(demuxer->Strategy());
    ASSERT_NE(strategy, nullptr);
    int const audioIndex = audio->StreamIndex();
    ASSERT_GT(strategy->QueuedPackets(audioIndex), 0u);
    audio.reset();
    EXPECT_EQ(strategy->QueuedPackets(audioIndex), 0u);
    EXPECT_TRUE(demuxer->FormatContext());
    EXPECT_NE(video->NextPacket(), nullptr);
}

// A seek through one reader moves the whole container: the other reader continues there too.
TEST(Demuxer, SeekThroughOneReaderPositionsTheOther) {
    auto demuxer = DemuxerOn(MediaPath("h264_aac.mp4"));
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    auto audio = Demuxer_t::AudioStreamReader(demuxer);
    for (int i = 0; i < 10; ++i) video->NextPacket();
    video->Seek(2.0);
    EXPECT_EQ(video->CurrentTime(), 2.0);
    EXPECT_EQ(audio->CurrentTime(), -1.0);  // no audio packet handed out yet, none sought before
    auto packet = audio->NextPacket();
    ASSERT_NE(packet, nullptr);
    // The container moved to the key frame at or before 2 s (GOP 12 at 25 fps).
    EXPECT_GE(packet->TimeStamp(), 2.0 - 0.5);
    EXPECT_LE(packet->TimeStamp(), 2.1);
}

// A container just opened is not moved by the seek to its start that every reader makes
// first: the packets some demuxers would drop on such a seek (the Opus packet before 0 s in
// Matroska, the AAC priming packet in MP4) are delivered.
TEST(Demuxer, SeekToTheStartOfAFreshContainerKeepsEveryPacket) {
    for (char const* name : {"vp9_opus.mkv", "audio_only.m4a", "h264_nobf.mp4"}) {
        SCOPED_TRACE(name);
        std::string const file = MediaPath(name);
        auto reader = Demuxer_t::AudioStreamReader(DemuxerOn(file));
        reader->Seek(0.0);
        EXPECT_TRUE(SameSequence(ReadAll(*reader), OfStream(ContainerPackets(file), StreamOfKind(file, AVMEDIA_TYPE_AUDIO))));
    }
}

// Whatever seeks came before, a seek to 0 s leaves its reader at its stream's first packet, with
// nothing lost: a repeated seek to the start, or one through the other stream's reader after
// packets were routed. A reader that never sought through itself follows the other's seek; one
// that did keeps its place and reads on after the last packet it was handed. Files whose first
// packet is audio, and containers whose seek to the start drops packets before the first key
// frame, are among them, an MPEG-4 Part 2 file, whose first packets the strategy reads at open,
// and a Matroska file whose first picture lies in a cluster before the one where the audio starts.
TEST(Demuxer, EverySeekToTheStartDeliversEveryPacketAgain) {
    enum Who_t { Video, Audio };
    struct Step_t {
        Who_t who;
        double seek;  // below 0: read `reads` packets instead
        int reads;
    };
    struct Pattern_t {
        char const* name;
        std::vector<Step_t> steps;
    } const patterns[] = {
        {"read 5, seek 0, take 1, seek 0", {{Video, -1, 5}, {Video, 0, 0}, {Video, -1, 1}, {Video, 0, 0}}},
        {"video seeks to 0 and reads, then audio seeks to 0", {{Video, 0, 0}, {Video, -1, 1}, {Audio, 0, 0}}},
        {"both seek to 0 on a fresh container", {{Video, 0, 0}, {Audio, 0, 0}}},
        {"back from the middle", {{Video, 1.5, 0}, {Video, -1, 3}, {Audio, -1, 2}, {Video, 0, 0}}},
        {"seek 0 after reading both", {{Audio, -1, 3}, {Video, -1, 3}, {Audio, 0, 0}, {Audio, -1, 1}, {Video, 0, 0}}},
        {"audio moved to the middle keeps its place", {{Audio, 0, 0}, {Audio, -1, 4}, {Video, 1.5, 0}, {Video, 0, 0}}},
    };
    for (char const* name : {"h264_aac.mp4", "video_only.mp4", "mpeg2_mp2.ts", "video_only.ts", "vp9_opus.mkv",
                             "small43.mp4", "surround51.mp4", "corpus/mjpeg.avi", "corpus/prores.mov",
                             "corpus/divx_packed_mp3.avi", "corpus/mpeg2_intra.mkv"}) {
        std::string const file = MediaPath(name);
        auto const all = ContainerPackets(file);
        std::vector<Packet_t> const streams[2] = {OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_VIDEO)),
                                                  OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_AUDIO))};
        for (auto const& pattern : patterns) {
            SCOPED_TRACE(std::string(name) + ": " + pattern.name);
            auto demuxer = DemuxerOn(file);
            Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
            ASSERT_NE(readers[Video], nullptr);
            // What each reader was handed since the last seek it follows.
            std::vector<Packet_t> got[2];
            bool sought[2] = {false, false};
            for (Step_t const& step : pattern.steps) {
                // A video-only file: every step goes through the video reader.
                Who_t const who = readers[step.who] ? step.who : Video;
                Who_t const other = who == Video ? Audio : Video;
                if (step.seek >= 0) {
                    readers[who]->Seek(step.seek);
                    got[who].clear();
                    sought[who] = true;
                    if (!sought[other]) got[other].clear();
                } else {
                    for (int i = 0; i < step.reads; ++i) got[who].push_back(Describe(readers[who]->NextPacket().get()));
                }
            }
            for (Who_t who : {Video, Audio}) {
                if (!readers[who]) continue;
                auto rest = ReadAll(*readers[who]);
                got[who].insert(got[who].end(), rest.begin(), rest.end());
                EXPECT_TRUE(SameSequence(got[who], streams[who])) << (who == Video ? "video" : "audio");
            }
        }
    }
}

// A reader that another reader's seek moved the container away from reads on exactly after the
// last packet it was handed, wherever in the file that is and wherever the other reader went:
// between packets of one Ogg page (which share a place, often their size, and whose times a
// landing by place gets wrong) or of one ASF data packet (where a still picture's P-frames
// repeat byte for byte), and in program streams, whose parser cuts the audio frames anew after
// a landing by place (a frame's tail in front of the next frame, or as false frames up to it).
TEST(Demuxer, ADisplacedReaderReadsOnAfterItsLastPacket) {
    enum Who_t { Video, Audio };
    struct Move_t {
        char const* what;
        double at;  // where the other reader seeks, in parts of its stream's length
        int reads;  // packets it reads there; -1: up to its stream's last packet
    } const moves[] = {{"the other seeks to the middle", 0.5, 1}, {"the other reads on to its end from the start", 0.0, -1}};
    constexpr int kMostReads = 48;
    for (char const* name : {"corpus/theora_vorbis.ogv", "corpus/sar_pal_43.mpg", "mpeg2_mp2.ts", "corpus/mpeg1_mp2.mpg",
                             "corpus/wmv2_wma.asf"}) {
        std::string const file = MediaPath(name);
        auto const all = ContainerPackets(file);
        std::vector<Packet_t> const streams[2] = {OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_VIDEO)),
                                                  OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_AUDIO))};
        for (Move_t const& move : moves) {
            for (Who_t displaced : {Video, Audio}) {
                Who_t const other = displaced == Video ? Audio : Video;
                int const reads = std::min<int>(kMostReads, static_cast<int>(streams[displaced].size()) - 1);
                int const otherReads = move.reads >= 0 ? move.reads : static_cast<int>(streams[other].size()) - 1;
                for (int read = 1; read <= reads; ++read) {
                    SCOPED_TRACE(std::string(name) + ", " + move.what + (displaced == Video ? ": video" : ": audio") +
                                 " displaced after " + std::to_string(read) + " packets");
                    auto demuxer = DemuxerOn(file);
                    Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
                    readers[displaced]->Seek(0.0);
                    std::vector<Packet_t> got;
                    for (int i = 0; i < read; ++i) got.push_back(Describe(readers[displaced]->NextPacket().get()));
                    readers[other]->Seek(move.at * streams[other].back().time);
                    for (int i = 0; i < otherReads; ++i) readers[other]->NextPacket();
                    auto const rest = ReadAll(*readers[displaced]);
                    got.insert(got.end(), rest.begin(), rest.end());
                    ASSERT_TRUE(SameSequence(got, streams[displaced]));
                }
            }
        }
    }
}

// A reader displaced after its own seek reads on exactly as it would have read undisturbed. In
// a program stream with short GOPs the key frame a seek lands on often starts inside a pack,
// without a place or time stamps of its own: the container guesses its times from what it read
// before it, and after the landing stamps it before the pictures in front of it in the file.
TEST(Demuxer, AReaderDisplacedAfterItsOwnSeekReadsOnAsUndisturbed) {
    enum Who_t { Video, Audio };
    struct Move_t {
        char const* what;
        double at;  // where the other reader seeks, in parts of its stream's length
        int reads;  // packets it reads there
    } const moves[] = {{"the other seeks to the start", 0.0, 1}, {"the other seeks to the middle and reads on", 0.5, 6}};
    constexpr std::size_t kReads = 16;
    constexpr std::size_t kMostBefore = 6;
    for (char const* name : {"corpus/mpeg2_gop3.mpg", "corpus/mpeg1_mp2.mpg"}) {
        std::string const file = MediaPath(name);
        auto const all = ContainerPackets(file);
        double const lengths[2] = {OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_VIDEO)).back().time,
                                   OfStream(all, StreamOfKind(file, AVMEDIA_TYPE_AUDIO)).back().time};
        for (Who_t displaced : {Video, Audio}) {
            Who_t const other = displaced == Video ? Audio : Video;
            for (double part : {0.2, 0.35, 0.5, 0.65, 0.8}) {
                double const target = part * lengths[displaced];
                std::vector<Packet_t> undisturbed;
                {
                    auto demuxer = DemuxerOn(file);
                    Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
                    readers[displaced]->Seek(target);
                    undisturbed = ReadUpTo(*readers[displaced], kReads);
                }
                for (Move_t const& move : moves) {
                    for (std::size_t before = 1; before <= kMostBefore; ++before) {
                        SCOPED_TRACE(std::string(name) + (displaced == Video ? ": video" : ": audio") + " sought to " +
                                     std::to_string(target) + ", displaced after " + std::to_string(before) +
                                     " packets: " + move.what);
                        auto demuxer = DemuxerOn(file);
                        Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
                        readers[displaced]->Seek(target);
                        auto got = ReadUpTo(*readers[displaced], before);
                        readers[other]->Seek(move.at * lengths[other]);
                        ReadUpTo(*readers[other], static_cast<std::size_t>(move.reads));
                        auto const rest = ReadUpTo(*readers[displaced], kReads - before);
                        got.insert(got.end(), rest.begin(), rest.end());
                        ASSERT_TRUE(SameSequence(got, undisturbed));
                    }
                }
            }
        }
    }
}

// After its own seek a reader of the stream of the kind (AVMEDIA_TYPE_*) reads a run of the
// stream's own packets, as a read from the start has them (bytes and times), from one at or
// before the target on.
void ExpectTheStreamsOwnPacketsAfterItsSeek(char const* name, int mediaType) {
    constexpr std::size_t kReads = 24;
    std::string const file = MediaPath(name);
    std::vector<Packet_t> const stream = OfStream(ContainerPackets(file), StreamOfKind(file, mediaType));
    ASSERT_GT(stream.size(), kReads) << name;
    double const length = stream.back().time - stream.front().time;
    for (double part : {0.2, 0.35, 0.4, 0.5, 0.65, 0.8}) {
        double const target = stream.front().time + part * length;
        SCOPED_TRACE(std::string(name) + ": a seek to " + std::to_string(target) + " s");
        auto demuxer = DemuxerOn(file);
        // Both readers, as a clip has them.
        Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
        Reader_t& reader = readers[mediaType == AVMEDIA_TYPE_VIDEO ? 0 : 1];
        reader->Seek(target);
        std::vector<Packet_t> got;
        for (auto sample = reader->NextPacket(); sample && got.size() < kReads; sample = reader->NextPacket())
            got.push_back(Describe(sample.get()));
        ASSERT_FALSE(got.empty());
        auto const first = std::find(stream.begin(), stream.end(), got.front());
        if (first == stream.end()) {
            ADD_FAILURE() << "the first packet after the seek is none of the stream's: " << got.front();
            continue;
        }
        std::ptrdiff_t const count = std::min<std::ptrdiff_t>(kReads, stream.end() - first);
        std::vector<Packet_t> const expected(first, first + count);
        EXPECT_TRUE(SameSequence(got, expected));
        EXPECT_LE(got.front().time, target + 0.1);
    }
}

// In program and transport streams the parser cuts the MPEG audio frames anew after the
// landing, and its false frames (a frame's tail, stretches between bytes that only look like a
// header) ran ahead in time, so that the true frames after them were taken for a break in the
// time stamps and moved by up to 0.24 s.
TEST(Demuxer, AnAudioReaderAfterItsOwnSeekReadsTheStreamsOwnPackets) {
    for (char const* name : {"corpus/mpeg1_mp2.mpg", "mpeg2_mp2.ts", "h264_aac.mp4"})
        ExpectTheStreamsOwnPacketsAfterItsSeek(name, AVMEDIA_TYPE_AUDIO);
}

// A landing on a key frame's pack in a program stream starts in the middle of the picture
// before it: that tail came first, with the key frame's stamps, and the key frame and the
// pictures after it had guesses, whose decoding times later stepped back. A key frame without
// stamps of its own was stamped with the tail's time, two pictures early.
TEST(Demuxer, AVideoReaderAfterItsOwnSeekReadsTheStreamsOwnPackets) {
    for (char const* name : {"corpus/mpeg2_gop3.mpg", "corpus/mpeg1_mp2.mpg", "mpeg2_mp2.ts"})
        ExpectTheStreamsOwnPacketsAfterItsSeek(name, AVMEDIA_TYPE_VIDEO);
}

TEST(Demuxer, TwoReadersOfOneStreamSplitItsPackets) {
    std::string const file = MediaPath("h264_aac.mp4");
    auto const audioAll = OfStream(ContainerPackets(file), StreamOfKind(file, AVMEDIA_TYPE_AUDIO));
    auto demuxer = DemuxerOn(file);
    Reader_t readers[2] = {Demuxer_t::AudioStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
    std::vector<Packet_t> together;
    std::size_t got[2] = {};
    for (int turn = 0;; turn ^= 1) {
        auto packet = readers[turn]->NextPacket();
        if (!packet) break;
        together.push_back(Describe(packet.get()));
        ++got[turn];
    }
    EXPECT_TRUE(SameSequence(together, audioAll));
    EXPECT_GT(got[0], 0u);
    EXPECT_GT(got[1], 0u);
}

// The payloads live in buffers the demuxer keeps for reuse: packets held after their readers
// and their demuxer are gone keep the container's bytes, and the padding FFmpeg's readers of a
// payload rely on is zero.
TEST(Demuxer, PacketsOutliveTheirDemuxerWithTheirBytesAndZeroedPadding) {
    for (char const* name : {"h264_aac.mp4", "mpeg2_mp2.ts"}) {
        SCOPED_TRACE(name);
        std::string const file = MediaPath(name);
        auto const all = ContainerPackets(file);
        std::vector<std::unique_ptr<video::EncodedSampleIntf_t>> held[2];
        {
            auto demuxer = DemuxerOn(file);
            Reader_t readers[2] = {Demuxer_t::VideoStreamReader(demuxer), Demuxer_t::AudioStreamReader(demuxer)};
            for (int r : {0, 1})
                while (auto packet = readers[r]->NextPacket()) held[r].push_back(std::move(packet));
        }
        int const streams[2] = {StreamOfKind(file, AVMEDIA_TYPE_VIDEO), StreamOfKind(file, AVMEDIA_TYPE_AUDIO)};
        for (int r : {0, 1}) {
            std::vector<Packet_t> got;
            for (auto const& packet : held[r]) {
                got.push_back(Describe(packet.get()));
                AVPacket const* raw = PacketOf(packet.get());
                std::vector<std::uint8_t> const padding(raw->data + raw->size,
                                                        raw->data + raw->size + AV_INPUT_BUFFER_PADDING_SIZE);
                EXPECT_EQ(padding, std::vector<std::uint8_t>(AV_INPUT_BUFFER_PADDING_SIZE, 0)) << got.back();
            }
            EXPECT_TRUE(SameSequence(got, OfStream(all, streams[r])));
        }
    }
}

// A location that cannot be opened throws from the reader request and leaves the demuxer
// closed; once the file exists the same demuxer opens.
TEST(Demuxer, FailedOpenLeavesTheDemuxerClosedAndUsable) {
    std::string const path = OutputDir("DemuxerFailedOpen") + "/late.mp4";
    auto demuxer = DemuxerOn(path);
    EXPECT_THROW(Demuxer_t::VideoStreamReader(demuxer), FfmpegErrorException_t);
    EXPECT_FALSE(demuxer->FormatContext());
    std::filesystem::copy_file(MediaPath("h264_aac.mp4"), path);
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(reader->NextPacket(), nullptr);
}

// A chained Ogg (`cat a.ogg b.ogg`): FFmpeg's demuxer, once it has read into the second of links
// with serial numbers of their own, gives none of the first back; where the links share one (a
// file joined to itself) its search by time finds a target's granule in either link. Every move
// goes where a reading in order has the target, whatever link the container has read into: back
// into the first link, forward into a later one (its header packets first; through the one
// between, of three), to the start; and so does a second demuxer on the same handle after the
// first read it to its end. A link of header packets only leaves the time line unbroken: the link
// after it is a link of its own all the same.
TEST(Demuxer, AChainedOggMovesBackIntoAnEarlierLink) {
    struct Chain_t {
        char const* name;
        std::size_t reads;  // two of the file's pages and more
    } const chains[] = {{"corpus/chained_vorbis.ogg", 120},
                        {"corpus/chained_flac.oga", 14},
                        {"corpus/chained_opus.opus", 40},
                        {"corpus/chained_vorbis_empty.ogg", 40}};
    std::vector<double> const targets = {0.3, 2.2, 1.2, 0.0, 2.9, 0.6, 1.6, 2.064, 2.4};
    for (Chain_t const& chain : chains) {
        std::string const file = MediaPath(chain.name);
        auto const inOrder = ReadAll(*Demuxer_t::AudioStreamReader(DemuxerOn(file)));
        ASSERT_GT(inOrder.size(), chain.reads);
        {
            SCOPED_TRACE(std::string(chain.name) + ": one reader, after reading to the end");
            auto reader = Demuxer_t::AudioStreamReader(DemuxerOn(file));
            ASSERT_EQ(ReadAll(*reader).size(), inOrder.size());
            ExpectSeeksReadOnAsInOrder(*reader, inOrder, targets, chain.reads);
        }
        SCOPED_TRACE(std::string(chain.name) + ": a second demuxer on the handle the first read to its end");
        auto handle = std::make_shared<AVFormatContextHandle_t>(file, AVFormatContextOptions_t{});
        auto metadata = std::shared_ptr<video::FileMetadataIntf_t>(
            RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata());
        auto first = std::make_shared<Demuxer_t>(handle, metadata);
        auto second = std::make_shared<Demuxer_t>(handle, metadata);
        auto reader = Demuxer_t::AudioStreamReader(first);
        ASSERT_EQ(ReadAll(*reader).size(), inOrder.size());
        EXPECT_TRUE(SameSequence(ReadAll(*Demuxer_t::AudioStreamReader(second)), inOrder));
        ExpectSeeksReadOnAsInOrder(*reader, inOrder, targets, chain.reads);
    }
}

// Demuxers built on one handle take turns on the container: they share its lock.
TEST(Demuxer, DemuxersOnOneHandleShareTheContainerLock) {
    auto handle = std::make_shared<AVFormatContextHandle_t>(MediaPath("h264_aac.mp4"), AVFormatContextOptions_t{});
    auto metadata = std::shared_ptr<video::FileMetadataIntf_t>(RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata());
    Demuxer_t first(handle, metadata);
    Demuxer_t second(handle, metadata);
    Demuxer_t elsewhere(std::make_shared<AVFormatContextHandle_t>(MediaPath("h264_aac.mp4"), AVFormatContextOptions_t{}),
                        metadata);
    EXPECT_EQ(&first.ContainerLock(), &second.ContainerLock());
    EXPECT_NE(&first.ContainerLock(), &elsewhere.ContainerLock());
}

}  // namespace
}  // namespace vff::test
