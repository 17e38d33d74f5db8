#include "video/ffmpeg/impl/ReaderPositions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace video::ffmpeg {
namespace {

// How far a resume moves back at most, beyond a packet that it missed, before the reader reads
// on from where it landed.
constexpr double kMaxMargin = 16.0;
constexpr double kFirstMargin = 0.5;
// Packets of one place remembered to tell packets of the same bytes apart (one place holds a
// few dozen at most in real files; beyond this the earliest twins are not told apart).
constexpr std::size_t kMostAtPlace = 4096;

// A packet is known again by its bytes, and by its place where both know it. Its time stamps do
// not tell: after a landing the container may guess them (a program stream's frames without a
// place, an MP3 frame after a seek by the table of contents), and the packets of one Ogg page or
// ASF data packet share one place and often their size, some even their bytes: those are told
// apart by their order at the place (see Stream_t::twins).
bool SamePacket(ReaderPositions_t::Mark_t const& a, ReaderPositions_t::Mark_t const& b) {
    if (a.pos >= 0 && b.pos >= 0 && a.pos != b.pos) return false;
    return a.size == b.size && a.digest == b.digest;
}

// FNV-1a over the packet's first and last bytes, 64-bit words at a time: enough to tell frames
// apart, cheap for large ones. Taken for every packet read, on the reading thread, so the words
// go round four lanes, each its own chain of multiplications that the processor runs side by
// side (one chain over the whole 1 KB took two to three times as long), folded into one at the end.
struct DigestLanes_t {
    static constexpr std::uint64_t kPrime = 1099511628211ull;
    static constexpr std::uint64_t kBasis = 1469598103934665603ull;
    std::uint64_t a = kBasis, b = kBasis ^ 1, c = kBasis ^ 2, d = kBasis ^ 3;

    static std::uint64_t Word(std::uint8_t const* bytes) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    // `count` bytes from `data` (count > 0); the last, partial round zero-filled and marked
    // with its length.
    void Add(std::uint8_t const* data, int count) {
        int i = 0;
        for (; i + 32 <= count; i += 32) {
            a = (a ^ Word(data + i)) * kPrime;
            b = (b ^ Word(data + i + 8)) * kPrime;
            c = (c ^ Word(data + i + 16)) * kPrime;
            d = (d ^ Word(data + i + 24)) * kPrime;
        }
        std::uint8_t rest[32] = {};
        std::memcpy(rest, data + i, static_cast<std::size_t>(count - i));
        a = (a ^ Word(rest)) * kPrime;
        b = (b ^ Word(rest + 8)) * kPrime;
        c = (c ^ Word(rest + 16)) * kPrime;
        d = (d ^ Word(rest + 24) ^ static_cast<std::uint64_t>(count - i)) * kPrime;
    }
    std::uint64_t Folded() const {
        std::uint64_t digest = kBasis;
        for (std::uint64_t lane : {a, b, c, d}) digest = (digest ^ lane) * kPrime;
        return digest;
    }
};

std::uint64_t DigestOf(AVPacket const& packet) {
    constexpr int kEnds = 512;
    DigestLanes_t lanes;
    if (packet.data && packet.size > 0) {
        int const head = std::min(packet.size, kEnds);
        lanes.Add(packet.data, head);
        int const tail = std::min(packet.size - head, kEnds);
        if (tail > 0) lanes.Add(packet.data + packet.size - tail, tail);
    }
    return lanes.Folded();
}

// Whether `packet` comes after `last` in the stream's decoding order. Where `last` has a place,
// only a packet with a place tells: the frames a parser cuts without one after a landing in the
// middle of a frame carry guessed times, a frame or more ahead of their own. Where `last` has
// none of its own, its times are such a guess, made from what the container read before it
// (a program stream's key frame read after a landing may be stamped two frames early, before
// the pictures in front of it): only a packet from a place past the one it lies after tells.
bool After(ReaderPositions_t::Mark_t const& packet, ReaderPositions_t::Mark_t const& last) {
    if (last.pos >= 0 && packet.pos < 0) return false;
    if (last.pos < 0 && last.before >= 0) return packet.pos > last.before;
    if (packet.dts != AV_NOPTS_VALUE && last.dts != AV_NOPTS_VALUE) return packet.dts > last.dts;
    return packet.pos >= 0 && last.pos >= 0 && packet.pos > last.pos;
}

}  // namespace

// How many packets of the same bytes as the reader's last came before it at its place.
int ReaderPositions_t::TwinsBefore(Stream_t const& s) {
    if (!s.last || s.last->pos < 0 || s.atPlace.empty()) return 0;
    int twins = 0;
    for (std::size_t i = 0; i + 1 < s.atPlace.size(); ++i)
        if (SamePacket(s.atPlace[i], *s.last)) ++twins;
    return twins;
}

ReaderPositions_t::ReaderPositions_t(std::vector<AVRational> timeBases)
    : timeBases_(std::move(timeBases)), streams_(timeBases_.size()),
      flags_(std::make_unique<Flags_t[]>(timeBases_.size())) {}

void ReaderPositions_t::Publish(std::size_t stream) {
    flags_[stream].displaced.store(streams_[stream].displaced);
    flags_[stream].skipping.store(streams_[stream].skipping);
}

void ReaderPositions_t::PublishAll() {
    for (std::size_t i = 0; i < streams_.size(); ++i) Publish(i);
    published_.store(generation_);
}

ReaderPositions_t::Mark_t ReaderPositions_t::MarkOf(int stream, AVPacket const& packet, std::int64_t before) const {
    Mark_t mark{packet.pos, before, packet.dts, packet.pts, packet.size, 0.0, DigestOf(packet)};
    std::int64_t earliest = packet.dts;
    if (earliest == AV_NOPTS_VALUE || (packet.pts != AV_NOPTS_VALUE && packet.pts < earliest)) earliest = packet.pts;
    if (earliest != AV_NOPTS_VALUE && Valid(stream))
        mark.seconds = static_cast<double>(earliest) * av_q2d(timeBases_[static_cast<std::size_t>(stream)]);
    return mark;
}

bool ReaderPositions_t::Handed(int stream, Mark_t const& mark, std::uint64_t generation) {
    if (!Valid(stream)) return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return false;
    Stream_t& s = streams_[static_cast<std::size_t>(stream)];
    if (mark.pos >= 0 && mark.pos != s.placed) {
        s.earlier = s.placed;
        s.placed = mark.pos;
        s.atPlace.clear();
    }
    if (mark.pos >= 0 && s.atPlace.size() < kMostAtPlace) s.atPlace.push_back(mark);
    s.lastOpens = !s.last;
    s.last = mark;
    s.target.reset();
    return true;
}

void ReaderPositions_t::Sought(int seeker, double seconds, std::uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    generation_ = generation;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream_t& s = streams_[i];
        bool const own = seeker < 0 || static_cast<int>(i) == seeker;
        if (own && seeker >= 0) s.positionsItself = true;
        s.skipping = false;
        bool const waitsElsewhere = s.target && SeekMicroseconds(*s.target) != SeekMicroseconds(seconds);
        if (own || !s.positionsItself || (!s.last && !waitsElsewhere)) {
            // Goes where the container goes.
            s.last.reset();
            s.placed = s.earlier = -1;
            s.atPlace.clear();
            s.displaced = false;
            s.margin = 0.0;
            s.target = seconds;
        } else {
            // Keeps its place: after its last packet, or at its own target.
            s.displaced = true;
        }
    }
    PublishAll();
}

void ReaderPositions_t::Forget(int stream) {
    if (!Valid(stream)) return;
    std::lock_guard<std::mutex> guard(lock_);
    streams_[static_cast<std::size_t>(stream)] = Stream_t{};
    Publish(static_cast<std::size_t>(stream));
}

bool ReaderPositions_t::Displaced(int stream) const {
    if (!Valid(stream)) return false;
    return flags_[static_cast<std::size_t>(stream)].displaced.load();
}

std::optional<ReaderPositions_t::Resume_t> ReaderPositions_t::PlanResume(int resumer) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!Valid(resumer)) return std::nullopt;
    Stream_t const& own = streams_[static_cast<std::size_t>(resumer)];
    if (!own.displaced) return std::nullopt;  // another reader's resume served this one
    Resume_t plan{std::numeric_limits<double>::infinity(), -1, {}, true, -1, {}};
    // A reader waiting for its own target goes there exactly; the readers that wait after their
    // last packet come along where that lies at or after it.
    std::optional<double> const target = own.last ? std::nullopt : own.target;
    if (target) {
        plan.seconds = *target;
        plan.byPosition = false;
        plan.streams.push_back(resumer);
    }
    // Readers in line with the container come along too: the move takes it from them as well.
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream_t const& s = streams_[i];
        if (!s.positionsItself || !s.last) continue;
        double const from = s.last->seconds - s.margin;
        if (target && from < *target) continue;
        if (!target) plan.seconds = std::min(plan.seconds, from);
        if (s.margin > 0.0 || s.last->pos < 0) plan.byPosition = false;
        if (plan.byPosition && (plan.anchorStream < 0 || s.last->pos < plan.anchor.pos)) {
            plan.anchorStream = static_cast<int>(i);
            plan.anchor = *s.last;
        }
        std::int64_t const landing = s.earlier >= 0 ? s.earlier : s.last->before >= 0 ? s.last->before : s.last->pos;
        if (plan.byPosition && (plan.landing < 0 || landing < plan.landing)) plan.landing = landing;
        plan.streams.push_back(static_cast<int>(i));
    }
    return plan;
}

void ReaderPositions_t::Resumed(Resume_t const& plan, std::uint64_t generation) {
    std::lock_guard<std::mutex> guard(lock_);
    generation_ = generation;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        Stream_t& s = streams_[i];
        bool const served = std::find(plan.streams.begin(), plan.streams.end(), static_cast<int>(i)) != plan.streams.end();
        if (served) {
            s.displaced = false;
            s.skipping = s.last.has_value();
            s.twins = s.skipping ? TwinsBefore(s) : 0;
        } else if (s.positionsItself && (s.last || s.target)) {
            // The container moved away from where this reader was reading.
            s.displaced = true;
            s.skipping = false;
        }
    }
    PublishAll();
}

bool ReaderPositions_t::AdmitsPlainly(std::size_t stream, std::uint64_t generation) const {
    // The flags are published after the generation they belong to: read between two equal
    // readings of the generation, they are that generation's (a packet admitted here that a
    // move makes stale is never handed out: Handed checks the generation under the lock).
    std::uint64_t const before = published_.load();
    if (before != generation) return false;
    bool const plain = !flags_[stream].displaced.load() && !flags_[stream].skipping.load();
    return plain && published_.load() == before;
}

bool ReaderPositions_t::Admit(int stream, Mark_t const& mark, std::uint64_t generation) {
    if (!Valid(stream)) return true;
    if (AdmitsPlainly(static_cast<std::size_t>(stream), generation)) return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return false;
    Stream_t& s = streams_[static_cast<std::size_t>(stream)];
    struct Republish_t {
        ~Republish_t() { self.Publish(index); }
        ReaderPositions_t& self;
        std::size_t index;
    } republish{*this, static_cast<std::size_t>(stream)};
    if (s.displaced) return false;
    if (!s.skipping || !s.last) return true;
    if (SamePacket(mark, *s.last)) {
        // One of the packets like it that came before it at its place: not yet.
        if (s.twins > 0) {
            --s.twins;
            return false;
        }
        s.skipping = false;
        s.margin = 0.0;
        return false;
    }
    if (s.lastOpens && mark.pos >= 0 && mark.pos == s.last->pos && mark.dts == s.last->dts &&
        mark.size > s.last->size) {
        // Where the packet handed out was a piece (the tail of a frame cut by the landing in its
        // middle that the reader read on from), a read from before it gives the whole packet at
        // that place and time instead: it holds what the piece lacked and is the next one the
        // reader needs. (Several audio frames of one program stream packet share a place, never
        // a time.) Only a reader's first packet after a landing can be such a piece: a larger
        // packet in place of a later one is a frame's tail that a parser landed out of step
        // joined to it (an MP2 frame's tail read as false frames up to the next true one), of
        // which the reader has had the frame whole.
        s.skipping = false;
        s.margin = 0.0;
        return true;
    }
    if (!After(mark, *s.last)) return false;
    // The move landed past the last packet handed out: go back further next time.
    s.skipping = false;
    if (s.margin >= kMaxMargin) return true;
    s.margin = s.margin > 0.0 ? 2.0 * s.margin : kFirstMargin;
    s.displaced = true;
    return false;
}

}  // namespace video::ffmpeg
