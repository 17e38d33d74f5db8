// Where each stream's reader of one demuxer stands, so that a seek through one reader never
// takes packets from another. The container has one position, but its readers (an audio and a
// video reader, often on two threads) may be at different places: one seeks while the other is
// half way through what it reads. A reader that positions itself (it has sought through itself,
// as the clip readers always do first) keeps its place when another reader's seek moves the
// container away (it is displaced): its next request moves the container back (a resume) to
// where it reads on after the last packet it was handed, the packets up to that one skipped, or,
// if it has been handed nothing since its own seek to another time, to that time. A reader that
// never sought follows every seek, as does one whose own target is the same.
//
// One resume serves every displaced reader at once (each skips up to its own last packet), so
// readers that read on at the same place never move the container back and forth. Moves happen
// only while readers truly read at different places.
//
// Every move of the container has a generation (the demuxer's count of its seeks and resumes).
// A packet read or queued before the latest move never admits, hands out or displaces anything
// after it: the check and the change happen under one lock, so a packet routed or taken on one
// thread while the other thread moves the container counts either wholly before the move or not
// at all.
//
// Thread-safe: one lock guards the table, taken last (after the container and stream locks).
// Displaced() and the admission of a packet whose reader is neither displaced nor skipping (the
// usual case, once per routed packet) read flags published under that lock and take none: of
// the lock's turns per packet only the hand-out's is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVPacket;

namespace video::ffmpeg {

// The microsecond a seek to `seconds` goes to (truncated toward zero). Two targets are the same
// exactly when they go to the same microsecond: 0.66 held as 0.6599999999999993 goes to 659999
// and may land on another picture than 0.6600000000000001.
inline std::int64_t SeekMicroseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1000000.0); }

class ReaderPositions_t {
public:
    // A packet as the container gives it, to find it again after a move.
    struct Mark_t {
        std::int64_t pos = -1;   // byte position; -1 when unknown
        // The position of the last packet of its stream with one read before it since the
        // container moved; -1 when none. A packet without a position of its own (a program
        // stream's frame that starts inside a pack, whose times the container guesses from what
        // it read before) lies after that place.
        std::int64_t before = -1;
        std::int64_t dts = 0;    // the stream's time base; AV_NOPTS_VALUE when unknown
        std::int64_t pts = 0;
        int size = 0;
        double seconds = 0.0;    // dts (else pts) in seconds
        std::uint64_t digest = 0;  // of the data's ends: with the size, the packet's identity
    };
    // Where a resume moves the container, and whose readers it serves (`streams`): a reader that
    // waits for its own target goes exactly there, with the readers whose last packet lies at or
    // after it; a reader that waits after its last packet goes to the earliest last packet of
    // all such readers, or, where the format moves by position (`byPosition`), to the place of
    // a packet each of them was handed (or the container read) before its last (`landing`; the
    // last's own where there is none): a parser that starts there has found its step again by
    // the last packets, where one that starts at a last packet's place may first cut the tail of
    // the frame before it into that packet (`anchor` is the first last packet in the file, of
    // `anchorStream`).
    struct Resume_t {
        double seconds = 0.0;
        int anchorStream = -1;
        Mark_t anchor;
        bool byPosition = false;
        std::int64_t landing = -1;
        std::vector<int> streams;
    };

    // The streams' time bases (the packets' times are on the file's time line, as seeks are).
    explicit ReaderPositions_t(std::vector<AVRational> timeBases);

    // The packet's mark, taken once where it is read (its digest reads up to 1 KB of the data,
    // still in that thread's cache there), given the position of the last packet of its stream
    // that had one (`before`: see Mark_t). Needs no lock.
    Mark_t MarkOf(int stream, AVPacket const& packet, std::int64_t before = -1) const;

    // Whether a packet of the stream (its mark), read in `generation`, may be handed out to its
    // reader, who then stands after it; false (nothing changes) when the container has moved since.
    bool Handed(int stream, Mark_t const& packet, std::uint64_t generation);
    // The container moved to `seconds` through the reader of `seeker` (-1: through none, and
    // every reader follows); its generation is now `generation`.
    void Sought(int seeker, double seconds, std::uint64_t generation);
    // The stream has no reader any more.
    void Forget(int stream);
    bool Displaced(int stream) const;
    // Where to move for the resume the reader of `resumer` asks for; empty when that reader is
    // no longer displaced (another resume served it).
    std::optional<Resume_t> PlanResume(int resumer) const;
    // The container moved for the plan (its generation now `generation`): its readers read on,
    // each skipping up to its mark.
    void Resumed(Resume_t const& plan, std::uint64_t generation);
    // Whether a packet routed to the stream goes to its queue: not while its reader is displaced,
    // nor the packets up to its mark after a resume. A packet past the mark that never came shows
    // that the move did not reach back far enough: the reader is displaced again, with a wider
    // margin for the next resume (up to a limit, after which it reads on from there). A packet
    // read in an older `generation` is never admitted and changes nothing.
    bool Admit(int stream, Mark_t const& packet, std::uint64_t generation);

private:
    struct Stream_t {
        std::optional<Mark_t> last;        // handed out since the reader last followed
        bool lastOpens = false;            // `last` was the first packet handed out after a landing
        std::int64_t placed = -1;          // the latest place of a packet handed out since then
        std::int64_t earlier = -1;         // the place before `placed`
        // The packets handed out at `placed`, in order (up to kMostAtPlace): one place (an ASF data
        // packet, an Ogg page) may hold packets of the same bytes (a still picture's P-frames).
        std::vector<Mark_t> atPlace;
        int twins = 0;                     // while skipping: packets like `last` to pass before it
        std::optional<double> target;      // sought and nothing handed out since
        bool positionsItself = false;      // its reader has sought through itself
        bool displaced = false;
        bool skipping = false;             // after a resume, up to `last`
        double margin = 0.0;               // seconds a resume moves back beyond `last`
    };

    // A stream's flags that the routing and requests read without the lock: written under it
    // (Publish) after each change of `displaced` or `skipping`.
    struct Flags_t {
        std::atomic<bool> displaced{false};
        std::atomic<bool> skipping{false};
    };
    void Publish(std::size_t stream);
    void PublishAll();
    // Whether the packet is admitted without a look at the table: its generation is the latest
    // and its reader neither displaced nor skipping.
    bool AdmitsPlainly(std::size_t stream, std::uint64_t generation) const;

    static int TwinsBefore(Stream_t const& s);
    bool Valid(int stream) const { return stream >= 0 && static_cast<std::size_t>(stream) < streams_.size(); }

    std::vector<AVRational> timeBases_;  // fixed at construction
    mutable std::mutex lock_;            // guards streams_ and generation_
    std::vector<Stream_t> streams_;
    std::uint64_t generation_ = 0;       // of the latest move (Sought, Resumed)
    std::unique_ptr<Flags_t[]> flags_;   // one per stream; written under lock_, read without it
    std::atomic<std::uint64_t> published_{0};  // generation_, written under lock_ after the flags
};

}  // namespace video::ffmpeg
