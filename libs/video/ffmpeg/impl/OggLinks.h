// The links of a chained Ogg (`cat a.ogg b.ogg`, as internet-radio dumps are): where each begins, what the joined time line (see
// TimeLineJoiner_t) adds to its time stamps, the pages its packets begin on, and its header
// packets.
//
// FFmpeg's Ogg demuxer follows one serial number at a time and takes up the next link's only
// from that link's first page read in order: a container that has read into a later link never
// gets an earlier one back, whatever the move (by time, by byte, even to byte 0), and its search
// by time finds a target's granule in any link that repeats it. So a move is planned here and
// carried out by position: into an earlier link on a container opened anew (which follows the
// first link), into a later one by reading on from the last page of each link in between, and
// inside the link by the page that holds the target. A decoder that starts anew knows only the
// first link's headers (the stream's parameters): a landing in a later link hands that link's
// header packets on first, as a reading in order does.
//
// Found by one reading of the whole file in order on a container of its own (packets only, no
// decoding), and only for an Ogg of one audio stream (FFmpeg follows a chain only in Ogg of one
// stream) that shows links: its last page has another serial number than its first, or, in a
// local file, pages sampled over it show a link's first page or granules that go back (over
// http(s) each sample would be a request: a chain whose first and last links share a serial
// number is not seen there). Links that share a serial number (a file joined to itself) are
// moved between the same way: FFmpeg would follow them by itself, but its search by time finds a
// target's granule in either link, and samples by time see no time pass where a link has one
// page of timed packets (after a move, Ogg FLAC's first page and any stream's last page get no
// time stamps). The links are found once per strategy (two clips of one handle read the file
// each), and the reading takes as long as the file: over http(s) it fetches the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct AVFormatContext;

namespace video::ffmpeg {

class EncodedPacket_t;

class OggLinks_t {
public:
    // A page and the first packet that begins on it, as the reading in order had them.
    struct Page_t {
        std::int64_t pos;    // byte position of the page
        std::int64_t time;   // the packet's joined decoding time (AV_TIME_BASE units)
        std::int64_t stamp;  // its own decoding time on the file's time line (the stream's time base)
    };
    struct Link_t {
        Link_t();
        Link_t(Link_t&&) noexcept;
        ~Link_t();
        std::int64_t pos = 0;     // byte position of its first page
        std::int64_t offset = 0;  // added to its time stamps on the joined time line (AV_TIME_BASE units)
        // The joined time where it begins, on the file's time line (AV_TIME_BASE units).
        std::int64_t start = 0;
        std::vector<Page_t> pages;  // the pages its timed packets begin on, in file order
        // Its header packets as a reading in order hands them on (none for the first link, whose
        // headers the container's stream parameters hold).
        std::vector<std::unique_ptr<EncodedPacket_t>> headers;
    };

    // An Ogg of one audio stream.
    static bool Applies(AVFormatContext const& context);
    // Whether the input's last page has another serial number than its first, or (when
    // `sampleTheBody`: a local input, where a look costs little) pages sampled over the input show
    // a link's first page or granules that go back. Reads a little at the ends of the input (and
    // at each sample), then puts the input back where it was.
    static bool MayBeChained(AVFormatContext& context, bool sampleTheBody);

    // Reads `context` (a container just opened, which moves to its end) in order.
    explicit OggLinks_t(AVFormatContext& context);
    ~OggLinks_t();

    bool Chained() const { return links_.size() > 1; }
    std::size_t Count() const { return links_.size(); }
    Link_t const& operator[](std::size_t link) const { return links_[link]; }
    // The last link that begins at or before the joined time on the file's time line (the first
    // when none does).
    std::size_t LinkAt(std::int64_t time) const;
    // The link that holds byte `pos`.
    std::size_t LinkHolding(std::int64_t pos) const;
    // Where a landing at the joined time `time` inside `link` reads from: the page before the one
    // whose packets hold the time (Ogg derives the times of a landing's first page from its end,
    // or for FLAC not at all, and gives the packets of a stream's last page none; the decoder
    // needs its pre-roll), or the link's first page of timed packets. The page's time stamps the
    // packets of the landing that get none.
    Page_t Landing(std::size_t link, std::int64_t time) const;
    // A copy of each of the link's header packets, stamped as the reading in order stamped them.
    std::vector<std::unique_ptr<EncodedPacket_t>> Headers(std::size_t link) const;

private:
    std::vector<Link_t> links_;  // in file order; the first at byte 0 with offset 0
};

}  // namespace video::ffmpeg
