// One continuous time line across the time stamp breaks of formats that allow them (MPEG-TS and
// the like, AVFMT_TS_DISCONT): files joined byte-wise, spliced broadcast captures. The rule is
// the ffmpeg CLI's, so that what the library delivers lines up with what the CLI decodes:
//
// - a packet of an audio or video stream breaks the time line when its dts lies more than 10 s
//   before or after the dts its stream's previous packet predicts (that dts + its duration; a
//   Vorbis packet's counts no more samples than it decodes to, as the CLI's follow those), or
//   more than 0.1 s before the latest dts its stream has reached (decoding times only: the
//   presentation times of B-frames run ahead of them);
// - the break moves the file's offset so that this packet lands on the predicted dts, and the
//   offset then holds for every stream of the file, until the next break;
// - after a break, an audio packet whose dts lies at or before the latest dts its stream had
//   reached (the parts' audio overlaps) is moved to one tick after it, as the CLI's output
//   stamps it: its samples are all kept, and its decoder goes on as the CLI's does;
// - a packet that holds no samples (the header packets of a chained Ogg's next link, where the
//   links share a serial number and FFmpeg hands them on as FLAC data) may break the time line
//   but leaves its stream's prediction where the samples put it, as the CLI's follows the
//   decoded samples.
//
// Reading in file order joins the parts. A seek to the start goes to the first byte (so reading
// from the start always sees every part, in order); any other seek of a local file lands in the
// part that holds the target (JoinedParts_t) and the join goes on there with that part's offset.
// Over http(s) a seek lands by the container's own time stamps, which repeat after a break: it
// may find the target's time in any part that holds it (in two joined 2 s files, a seek to 1.1 s
// may land 1.1 s into either part, and one to 3 s finds nothing), and the join restarts there
// with no offset. The duration the container reports is FFmpeg's estimate from the time stamps
// near the end of the file, i.e. the length of the last part only: a host that wants the joined
// length gives the clip its end. Audio whose time stamps overlap across the break (the parts'
// audio and video end at different times) is kept whole, as the CLI keeps it. Time stamps that
// wrap at 33 bits are unwrapped by FFmpeg itself before they get here. A chained Ogg (links of
// serial numbers of their own, joined byte-wise) reads in order as one time line; its moves land
// by the links found in it (see OggLinks_t), each link with its own offset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVStream;

namespace video::ffmpeg {

class EncodedPacket_t;
class JoinedParts_t;

// Used under the lock that guards the container, on every packet in the order it was read.
class TimeLineJoiner_t {
public:
    // Joins only for a container whose format allows time stamp breaks.
    explicit TimeLineJoiner_t(AVFormatContext const& context);

    // Moves the packet onto the joined time line (its pts, dts and time stamp).
    void Join(AVFormatContext const& context, EncodedPacket_t& packet);
    // After the container was moved: the next packets start the time line afresh.
    void Restart();
    // After a move by position to or before a packet read before (of `stream`, at byte `pos`,
    // whose dts on the joined line was `dts` in the stream's time base): the offset that puts it
    // there again holds from it on.
    void Anchor(int stream, std::int64_t pos, std::int64_t dts);
    // After a move into a part of the file whose offset is known (see JoinedParts_t): the next
    // packets start the time line afresh with that offset.
    void Continue(std::int64_t offset);
    // The file's parts, once known (kept by the caller, who outlives this): a break met at a
    // packet inside a part takes that part's offset. A reading that starts shortly before a
    // break (a reader resuming there) may lack the prediction of the stream a reading from the
    // start breaks at first, and the other stream's prediction gives another offset where the
    // parts' audio and video end at different times.
    void Know(JoinedParts_t const* parts) { parts_ = parts; }
    // What is added to the packets now (AV_TIME_BASE units); changes at every break.
    std::int64_t Offset() const { return offset_; }

private:
    struct Stream_t {
        std::int64_t nextDts;  // predicted dts of the next packet (AV_TIME_BASE units); NOPTS: none yet
        std::int64_t reached;  // the latest dts handed on (AV_TIME_BASE units); NOPTS: none yet
        bool overlapping;      // since the last break its packets have not passed `reached`
    };

    void Follow(Stream_t& stream, std::int64_t dts, std::int64_t duration);
    void Overtake(AVStream const& stream, Stream_t& state, EncodedPacket_t& packet);

    struct Anchor_t {
        int stream;
        std::int64_t pos;
        std::int64_t dts;
    };

    bool enabled_;
    std::optional<Anchor_t> anchor_;
    std::int64_t offset_ = 0;  // AV_TIME_BASE units, added to every packet
    std::vector<Stream_t> streams_;
    JoinedParts_t const* parts_ = nullptr;
    // The packets Overtake moved (by stream and byte position), and by how many ticks: they
    // keep their move when read again after the container was moved (a few per break).
    std::map<std::pair<int, std::int64_t>, std::int64_t> moved_;
};

}  // namespace video::ffmpeg
