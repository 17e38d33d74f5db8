// The differential check: what the library's clip readers deliver from a media file, compared
// with what the ffmpeg CLI decodes from the same file. Pictures are compared by a hash of their
// stored planes (stored size and pixel format, rows packed without padding, as the CLI's
// rawvideo encoder packs them), audio sample by sample in one fixed format (interleaved 32-bit
// float, converted by libswresample on both sides), and both with their times.
//
// Agreement: the same pictures (hashes, in order) and the same samples, each picture's time
// within one frame, each audio block's time within one sample, after the clip's shift of the
// time line. A trim or a seek to T starts on the picture showing at T in the CLI's list
// (time <= T < time + duration), as players and editors show it; audio starts on the sample at T.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace video {
class EditableMediaIntf_t;
class FileMetadataIntf_t;
class SampleSourceIntf_t;
class SeekableSourceIntf_t;
namespace ffmpeg {
class AudioSampleReaderFactory_t;
class AVFormatContextHandle_t;
class DemuxerManager_t;
class VideoSampleReaderFactory_t;
}  // namespace ffmpeg
}  // namespace video

namespace vff::conformance {

struct Picture_t {
    std::string hash;     // MD5, lower-case hex
    double time = 0.0;    // seconds
    double duration = 0.0;
    int width = 0;        // the library's pictures only
    int height = 0;
    int format = -1;      // AVPixelFormat
};

// Audio as one run of interleaved float samples; `blocks` say where each delivered block (or
// the CLI's decoded frame) starts and when.
struct Audio_t {
    struct Block_t {
        long offset = 0;   // first sample (per channel) of the block in `samples`
        long count = 0;    // samples per channel
        double time = 0.0; // seconds
    };
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;
    std::vector<Block_t> blocks;

    long Count() const { return channels ? static_cast<long>(samples.size()) / channels : 0; }
    // The time of sample `position`, from the block holding it (or the nearest one).
    double TimeAt(long position) const;
    // The first sample whose time is at or after `seconds` (within half a sample); Count() if none.
    long PositionAt(double seconds) const;
};

struct Decoded_t {
    bool hasVideo = false;
    bool hasAudio = false;
    std::vector<Picture_t> pictures;
    Audio_t audio;
};

// ---- The ffmpeg CLI ---------------------------------------------------------------------------

// Every picture of the first video stream and every sample of the first audio stream as the
// CLI decodes them: no rotation, no frame rate conversion, times on the CLI's time line (the
// container's start shifted to 0). A picture's duration is the time to the next one (the
// last keeps its own). A cover picture (an attached picture) is no video stream here, as it is
// none to the library. Throws std::runtime_error when the CLI fails.
Decoded_t ReferenceDecode(std::string const& path);

// Copies the first video (not a cover picture) and first audio stream into another container with the CLI (`format`
// is its short name: "mpegts", "matroska"); false when the container refuses a codec.
bool Remux(std::string const& path, std::string const& format, std::string const& output);

// ---- The library ------------------------------------------------------------------------------

// One location (a path or an http:// address) opened as a host opens it: its description read
// from an open handle, one demuxer manager, the audio and video reader factories.
class Library_t {
public:
    explicit Library_t(std::string const& location);
    ~Library_t();

    double Duration() const;  // the file's, seconds (0 when unknown)
    bool HasVideo() const;
    bool HasAudio() const;
    // A clip [start, end) of the file (an EditableMedia_t of its own description).
    std::shared_ptr<video::EditableMediaIntf_t> Clip(double start, double end) const;
    // A clip on the open handle (a ContextSharingEditableMedia_t): clips made this way share it.
    std::shared_ptr<video::EditableMediaIntf_t> ClipOnHandle(double start, double end) const;
    // The factories' readers (a PrerollableSampleReader_t, a SampleReader_t); empty when the
    // factory gives none.
    std::shared_ptr<video::SeekableSourceIntf_t> VideoReader(std::shared_ptr<video::EditableMediaIntf_t> const& clip);
    std::shared_ptr<video::SeekableSourceIntf_t> AudioReader(std::shared_ptr<video::EditableMediaIntf_t> const& clip);

private:
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> handle_;
    std::unique_ptr<video::FileMetadataIntf_t> file_;
    std::shared_ptr<video::ffmpeg::DemuxerManager_t> manager_;
    std::unique_ptr<video::ffmpeg::VideoSampleReaderFactory_t> video_;
    std::unique_ptr<video::ffmpeg::AudioSampleReaderFactory_t> audio_;
};

// MD5 of a decoded picture's planes as the rawvideo encoder packs them.
std::string PictureHash(AVFrame const& frame);

// What a source delivers: at most `limit` pictures, or audio blocks until `limit` samples.
std::vector<Picture_t> ReadPictures(video::SampleSourceIntf_t& source, std::size_t limit = 100000);
Audio_t ReadAudio(video::SampleSourceIntf_t& source, long limit = 1L << 30);

// ---- Comparison ------------------------------------------------------------------------------

// Empty when they agree, else what differs first (counts, hash, time).
// `expected` holds the CLI's pictures of the clip with their times on the file's time line;
// `shift` is subtracted from them (the clip's start).
std::string ComparePictures(std::vector<Picture_t> const& expected, std::vector<Picture_t> const& got,
                            double shift);
// The CLI's samples [from, to) against everything `got` holds; `shift` as above. A start that
// lies one sample away (rounding of the cut) is accepted. `tolerance` 0 asks for the same bits;
// else each sample may differ by that much (a decoder that starts anew mid-stream).
std::string CompareAudio(Audio_t const& expected, long from, long to, Audio_t const& got, double shift,
                         float tolerance = 0.0f);

// The CLI's pictures a clip [start, end) of the file shows: from the one showing at `start`
// to the last that starts before `end`.
std::vector<Picture_t> PicturesOfClip(std::vector<Picture_t> const& all, double start, double end);
// Index of the picture showing at `seconds` (the first one when `seconds` lies before it);
// all.size() when past the end.
std::size_t PictureShowingAt(std::vector<Picture_t> const& all, double seconds);

}  // namespace vff::conformance

namespace vff::conformance {

// ---- The cases ---------------------------------------------------------------------------------

enum class Outcome_t { Agrees, Differs, NotApplicable };

struct CaseResult_t {
    std::string name;    // one of CaseNames()
    Outcome_t outcome = Outcome_t::NotApplicable;
    std::string detail;  // what differs, or why the case does not apply
};

struct CheckOptions_t {
    int seeks = 20;              // random seeks per reader
    std::string scratchDir;      // where the remuxed copies are written
    std::vector<std::string> cases;  // the cases to run (CaseNames); empty: every case
};

// The names of the cases, in the order Check runs them.
std::vector<std::string> const& CaseNames();

// Runs every case (or those of `options.cases`) on one file of `folder` (served from there over HTTP for the HTTP cases).
std::vector<CaseResult_t> Check(std::string const& folder, std::string const& name, CheckOptions_t const& options);

}  // namespace vff::conformance
