// The parts of a file whose time stamps break (files joined byte-wise, spliced captures): where
// each part begins and what the joined time line (see TimeLineJoiner_t) adds to its time stamps,
// so that a seek by the joined time lands in the part that holds it, on the picture a reading
// from the start shows there, and not on whichever part the container's own search by its
// repeated time stamps finds.
//
// The parts are found without reading the whole file: the time stamp of one stream (the video,
// else the audio) is sampled at kSamples byte positions spread over the file, and only a stretch
// between two samples whose time goes back is read packet by packet through a joiner of its own,
// from kLeadIn bytes before it, so that every stream has its prediction when the break comes, as
// in a reading from the start: the offsets are the ones such a reading finds. Limits: a break
// forward (a gap of more than 10 s) is not told from the file's own progress between two samples,
// and a part that lies wholly between two samples whose times still rise is not seen; a seek past
// such a break lands by the parts that were found (the container's stamps inside them).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct AVFormatContext;

namespace video::ffmpeg {

class JoinedParts_t {
public:
    struct Part_t {
        std::int64_t pos;     // byte position of the part's first packet
        std::int64_t offset;  // added to its time stamps on the joined time line (AV_TIME_BASE units)
        std::int64_t start;   // the joined time where it begins, on the file's time line (AV_TIME_BASE units)
    };

    // A format that allows time stamp breaks, seeks by byte position and reads an input whose
    // size is known.
    static bool Applies(AVFormatContext const& context);

    // Samples the file by the time stamps of `stream` (moves the container; call with the
    // container's I/O bounded).
    JoinedParts_t(AVFormatContext& context, int stream);

    // Whether the file has more than one part.
    bool Broken() const { return parts_.size() > 1; }
    // The last part that begins at or before the joined time on the file's time line (the first
    // when none does).
    Part_t const& PartAt(std::int64_t time) const;
    // The part that holds byte `pos` (the last that begins at or before it).
    Part_t const& PartHolding(std::int64_t pos) const;
    // Where the part ends: the next part's first byte; INT64_MAX for the last.
    std::int64_t EndOf(Part_t const& part) const;

    // The byte position of the last key frame of `stream` between bytes `from` and `to` whose
    // presentation time (the container's own) is at or before `target` (AV_TIME_BASE units);
    // empty when there is none. Moves the container.
    static std::optional<std::int64_t> KeyFrameBefore(AVFormatContext& context, int stream, std::int64_t target,
                                                      std::int64_t from, std::int64_t to);

private:
    std::vector<Part_t> parts_;  // in file order; the first at byte 0 with offset 0
};

}  // namespace video::ffmpeg
