// DemuxerManager_t: sharing per media object, parking and takeover, pruning, context handles.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "DemuxTestSupport.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff::test {
namespace {

using namespace video::ffmpeg;
using Media_t = std::shared_ptr<video::EditableMediaIntf_t>;

struct SharedHandle_t {
    std::shared_ptr<AVFormatContextHandle_t> handle;
    Media_t media;
};

// A context-sharing clip of the file on its own open handle.
SharedHandle_t SharingClipOf(std::string const& file, std::shared_ptr<AVFormatContextHandle_t> handle = nullptr) {
    if (!handle) handle = std::make_shared<AVFormatContextHandle_t>(file, AVFormatContextOptions_t{});
    auto media = std::make_shared<ContextSharingEditableMedia_t>(RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata(),
                                                                 handle);
    return {handle, media};
}

// Opens the demuxer and reads a packet; the container stays open while the reader lives.
std::unique_ptr<Demuxer_t::StreamReader_t> Open(std::shared_ptr<Demuxer_t> const& demuxer) {
    auto reader = Demuxer_t::VideoStreamReader(demuxer);
    EXPECT_NE(reader, nullptr);
    if (reader) {
        EXPECT_NE(reader->NextPacket(), nullptr);
    }
    return reader;
}

class DemuxerManager : public ::testing::Test {
protected:
    std::string const file_ = MediaPath("h264_aac.mp4");
    DemuxerManager_t manager_;
};

TEST_F(DemuxerManager, SameMediaObjectGetsTheSameDemuxer) {
    Media_t a = ClipOf(file_), b = ClipOf(file_);
    auto demuxer = manager_.GetDemuxer(a);
    ASSERT_NE(demuxer, nullptr);
    EXPECT_EQ(manager_.GetDemuxer(a), demuxer);
    EXPECT_NE(manager_.GetDemuxer(b), demuxer);  // same path, another clip: its own demuxer
    EXPECT_EQ(manager_.GetDemuxer(nullptr), nullptr);
    EXPECT_FALSE(demuxer->FormatContext());  // the manager opens nothing
}

TEST_F(DemuxerManager, ParkedDemuxerIsTakenOverOnceByANewClipOfThePath) {
    EXPECT_FALSE(manager_.PersistConnections());  // nothing open yet
    Media_t a = ClipOf(file_);
    auto parked = manager_.GetDemuxer(a);
    EXPECT_FALSE(manager_.PersistConnections());
    auto reader = Open(parked);
    EXPECT_TRUE(manager_.PersistConnections());
    reader.reset();
    EXPECT_TRUE(parked->FormatContext());  // kept open after its reader went
    a.reset();

    Media_t b = ClipOf(file_);
    EXPECT_EQ(manager_.GetDemuxer(b), parked);
    EXPECT_TRUE(parked->FormatContext());
    Media_t c = ClipOf(file_);
    EXPECT_NE(manager_.GetDemuxer(c), parked);
}

// A parked demuxer whose clip still reads is not handed over: both clips then get all their
// packets, in order.
TEST_F(DemuxerManager, ParkedDemuxerWithLiveReadersStaysWithItsClip) {
    auto const video = OfStream(ContainerPackets(file_), StreamOfKind(file_, AVMEDIA_TYPE_VIDEO));
    Media_t a = ClipOf(file_);
    auto first = manager_.GetDemuxer(a);
    auto readerA = Demuxer_t::VideoStreamReader(first);
    ASSERT_TRUE(manager_.PersistConnections());

    Media_t b = ClipOf(file_);
    auto second = manager_.GetDemuxer(b);
    ASSERT_NE(second, first);
    auto readerB = Demuxer_t::VideoStreamReader(second);
    std::vector<Packet_t> gotA, gotB;
    for (;;) {
        auto pa = readerA->NextPacket();
        auto pb = readerB->NextPacket();
        if (!pa && !pb) break;
        if (pa) gotA.push_back(Describe(pa.get()));
        if (pb) gotB.push_back(Describe(pb.get()));
    }
    EXPECT_TRUE(SameSequence(gotA, video));
    EXPECT_TRUE(SameSequence(gotB, video));

    // Once A's reader is gone, the parked demuxer goes to the next new clip.
    readerA.reset();
    Media_t c = ClipOf(file_);
    EXPECT_EQ(manager_.GetDemuxer(c), first);
}

TEST_F(DemuxerManager, FirstRecordedOpenDemuxerOfAPathIsParked) {
    Media_t a = ClipOf(file_), b = ClipOf(file_);
    auto first = manager_.GetDemuxer(a);
    auto second = manager_.GetDemuxer(b);
    auto readers = std::make_pair(Open(first), Open(second));
    ASSERT_TRUE(manager_.PersistConnections());
    readers = {};
    Media_t c = ClipOf(file_);
    EXPECT_EQ(manager_.GetDemuxer(c), first);
    Media_t d = ClipOf(file_);
    auto fourth = manager_.GetDemuxer(d);
    EXPECT_NE(fourth, first);
    EXPECT_NE(fourth, second);
}

TEST_F(DemuxerManager, StaleRecordsAreDroppedByTheNextCall) {
    Media_t a = ClipOf(file_);
    std::weak_ptr<Demuxer_t> demuxer = manager_.GetDemuxer(a);
    a.reset();
    EXPECT_FALSE(demuxer.expired());
    Media_t b = ClipOf(file_);
    manager_.GetDemuxer(b);
    EXPECT_TRUE(demuxer.expired());

    // PersistConnections prunes too.
    Media_t c = ClipOf(file_);
    std::weak_ptr<Demuxer_t> third = manager_.GetDemuxer(c);
    c.reset();
    manager_.PersistConnections();
    EXPECT_TRUE(third.expired());
}

// Releasing lets the parked demuxers go and closes idle containers of live clips, while a
// clip that still reads keeps its container (and its request to hold it).
TEST_F(DemuxerManager, ReleaseLetsParkedAndIdleConnectionsGo) {
    Media_t a = ClipOf(file_), b = ClipOf(MediaPath("video_only.mp4")), c = ClipOf(MediaPath("audio_only.m4a"));
    auto idle = manager_.GetDemuxer(a);
    std::weak_ptr<Demuxer_t> parkedOnly = manager_.GetDemuxer(b);
    auto reading = manager_.GetDemuxer(c);
    auto readers = std::make_pair(Open(idle), Open(parkedOnly.lock()));
    auto reader = Demuxer_t::AudioStreamReader(reading);
    ASSERT_TRUE(manager_.PersistConnections());
    readers = {};
    b.reset();

    manager_.ReleaseUnusedConnections();
    EXPECT_TRUE(parkedOnly.expired());
    EXPECT_FALSE(idle->FormatContext());
    EXPECT_TRUE(reading->FormatContext());
    reader.reset();
    EXPECT_TRUE(reading->FormatContext());
    manager_.ReleaseUnusedConnections();
    EXPECT_FALSE(reading->FormatContext());
}

TEST_F(DemuxerManager, LiveContextHandleGivesADemuxerOnThatContainer) {
    auto shared = SharingClipOf(file_);
    auto demuxer = manager_.GetDemuxer(shared.media);
    ASSERT_TRUE(demuxer->FormatContext());
    EXPECT_EQ(&*demuxer->FormatContext(), &shared.handle->FormatContext());

    // An expired handle: the demuxer opens the path itself, on the first reader.
    auto expired = SharingClipOf(file_);
    expired.handle.reset();
    auto fromPath = manager_.GetDemuxer(expired.media);
    EXPECT_FALSE(fromPath->FormatContext());
    Open(fromPath);
}

TEST_F(DemuxerManager, ParkedDemuxerWinsOverALiveContextHandle) {
    Media_t a = ClipOf(file_);
    auto parked = manager_.GetDemuxer(a);
    auto reader = Open(parked);
    ASSERT_TRUE(manager_.PersistConnections());
    reader.reset();
    a.reset();
    auto shared = SharingClipOf(file_);
    EXPECT_EQ(manager_.GetDemuxer(shared.media), parked);
}

// Two clips carrying one live handle, both given their demuxers before either reads (as a host
// does when it builds a time line): each gets the whole stream, and one clip's seek does not move
// the other. The clip that reads first uses the open container; the other opens the path.
TEST_F(DemuxerManager, ClipsOfOneHandleNeverShareADemuxer) {
    auto const video = OfStream(ContainerPackets(file_), StreamOfKind(file_, AVMEDIA_TYPE_VIDEO));
    auto first = SharingClipOf(file_);
    auto second = SharingClipOf(file_, first.handle);
    std::shared_ptr<Demuxer_t> demuxers[2] = {manager_.GetDemuxer(first.media), manager_.GetDemuxer(second.media)};
    ASSERT_NE(demuxers[0], demuxers[1]);
    for (auto const& demuxer : demuxers) EXPECT_EQ(&*demuxer->FormatContext(), &first.handle->FormatContext());

    std::unique_ptr<Demuxer_t::StreamReader_t> readers[2] = {Demuxer_t::VideoStreamReader(demuxers[0]),
                                                             Demuxer_t::VideoStreamReader(demuxers[1])};
    EXPECT_EQ(&*demuxers[0]->FormatContext(), &first.handle->FormatContext());
    EXPECT_NE(&*demuxers[1]->FormatContext(), &first.handle->FormatContext());
    std::vector<Packet_t> got[2];
    for (int i = 0; i < 10; ++i) {
        for (int clip : {0, 1}) got[clip].push_back(Describe(readers[clip]->NextPacket().get()));
    }
    readers[0]->Seek(0.0);
    got[0].clear();
    for (int clip : {0, 1}) {
        auto rest = ReadAll(*readers[clip]);
        got[clip].insert(got[clip].end(), rest.begin(), rest.end());
        EXPECT_TRUE(SameSequence(got[clip], video)) << "clip " << clip;
    }

    // Once the first clip's readers are gone, a third clip of the handle reads the open container.
    readers[0].reset();
    auto third = SharingClipOf(file_, first.handle);
    auto demuxer = manager_.GetDemuxer(third.media);
    auto reader = Open(demuxer);
    EXPECT_EQ(&*demuxer->FormatContext(), &first.handle->FormatContext());
}

}  // namespace
}  // namespace vff::test
