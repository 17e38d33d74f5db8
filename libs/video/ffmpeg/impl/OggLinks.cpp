#include "video/ffmpeg/impl/OggLinks.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/impl/TimeLineJoiner.h"

namespace video::ffmpeg {
namespace {

// An Ogg page begins with its capture pattern, version 0, a flags byte, the 64-bit granule at
// byte 6 and the 32-bit serial number at byte 14 (little-endian).
constexpr std::size_t kPageHeader = 27;
constexpr std::size_t kGranuleAt = 6;
constexpr std::size_t kSerialAt = 14;
constexpr std::uint8_t kFirstPageOfLink = 0x02;
// The last page lies within this many bytes of the end (a page holds at most 65307 bytes).
constexpr int kTail = 65536 + static_cast<int>(kPageHeader);
// How many places of a local input are looked at for a link's first page or granules that go back.
constexpr std::int64_t kSamples = 64;
// A link's header packets kept at most (Vorbis has three): a damaged file may hold a long run of
// packets without samples, which would otherwise all stay in memory.
constexpr std::size_t kMaxHeaders = 8;

struct PageHead_t {
    std::int64_t pos;
    std::int64_t granule;  // -1 on a page where no packet ends
    std::uint32_t serial;
    bool firstOfLink;
};

std::uint64_t LittleEndian(std::uint8_t const* bytes, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// The first page that begins at byte `from` or after it (the last one, when `last`), within
// `window` bytes; empty when they hold none.
std::optional<PageHead_t> PageAt(AVIOContext& io, std::int64_t from, int window, bool last) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(window));
    if (avio_seek(&io, from, SEEK_SET) < 0) return std::nullopt;
    int const got = avio_read(&io, bytes.data(), window);
    if (got <= 0) return std::nullopt;
    auto const size = static_cast<std::size_t>(got);
    auto isPage = [&](std::size_t at) {
        return at + kPageHeader <= size &&
               std::string_view(reinterpret_cast<char const*>(&bytes[at]), 4) == "OggS" && bytes[at + 4] == 0;
    };
    auto head = [&](std::size_t at) {
        return PageHead_t{from + static_cast<std::int64_t>(at),
                          static_cast<std::int64_t>(LittleEndian(&bytes[at + kGranuleAt], 8)),
                          static_cast<std::uint32_t>(LittleEndian(&bytes[at + kSerialAt], 4)),
                          (bytes[at + 5] & kFirstPageOfLink) != 0};
    };
    if (last) {
        for (std::size_t i = size; i-- > 0;)
            if (isPage(i)) return head(i);
    } else {
        for (std::size_t i = 0; i < size; ++i)
            if (isPage(i)) return head(i);
    }
    return std::nullopt;
}

// The head of the page at byte `pos`; the input is put back where the demuxer left it. Empty when
// the input cannot be moved there (a server that ignores byte ranges).
std::optional<PageHead_t> PageHeadAt(AVIOContext& io, std::int64_t pos) {
    std::int64_t const was = avio_tell(&io);
    std::optional<PageHead_t> const page = PageAt(io, pos, static_cast<int>(kPageHeader), false);
    if (avio_seek(&io, was, SEEK_SET) < 0 || !page || page->pos != pos) return std::nullopt;
    return page;
}

// Whether pages sampled over the input show a link's first page after the input's first, or
// granules that go back (links that share a serial number).
bool SamplesShowLinks(AVIOContext& io, std::int64_t size) {
    std::int64_t granule = -1;
    for (std::int64_t i = 1; i < kSamples; ++i) {
        std::optional<PageHead_t> const page = PageAt(io, size * i / kSamples, kTail, false);
        if (!page) continue;
        if (page->firstOfLink && page->pos > 0) return true;
        if (page->granule < 0) continue;
        if (page->granule < granule) return true;
        granule = page->granule;
    }
    return false;
}

std::int64_t Microseconds(std::int64_t ticks, AVStream const& stream) {
    return av_rescale_q(ticks, stream.time_base, AV_TIME_BASE_Q);
}

std::unique_ptr<EncodedPacket_t> CopyOf(EncodedPacket_t const& packet) {
    auto copy = std::make_unique<EncodedPacket_t>(packet.TimeStamp(), packet.Duration());
    CHECK_FFMPEG(av_packet_ref(copy->EncodedPacket(), packet.EncodedPacket()));
    return copy;
}

}  // namespace

OggLinks_t::Link_t::Link_t() = default;
OggLinks_t::Link_t::Link_t(Link_t&&) noexcept = default;
OggLinks_t::Link_t::~Link_t() = default;

bool OggLinks_t::Applies(AVFormatContext const& context) {
    return context.iformat && std::string_view(context.iformat->name) == "ogg" && context.nb_streams == 1 &&
           context.streams[0]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && context.pb;
}

bool OggLinks_t::MayBeChained(AVFormatContext& context, bool sampleTheBody) {
    AVIOContext& io = *context.pb;
    std::int64_t const size = avio_size(&io);
    if (size <= 0) return false;
    std::int64_t const was = avio_tell(&io);
    std::optional<PageHead_t> const first = PageAt(io, 0, static_cast<int>(kPageHeader), false);
    std::optional<PageHead_t> const last = PageAt(io, std::max<std::int64_t>(0, size - kTail), kTail, true);
    bool const chained =
        (first && last && first->serial != last->serial) || (sampleTheBody && SamplesShowLinks(io, size));
    return avio_seek(&io, was, SEEK_SET) >= 0 && chained;
}

OggLinks_t::OggLinks_t(AVFormatContext& context) {
    links_.emplace_back();
    TimeLineJoiner_t joiner(context);
    AVStream const& stream = *context.streams[0];
    bool first = true;
    std::int64_t lastPage = -1;  // the page the previous packet began on
    // The serial number of the link read, and whether it began without a break in the time line.
    std::optional<std::uint32_t> serial;
    bool unbroken = false;
    if (std::optional<PageHead_t> const page = PageHeadAt(*context.pb, 0)) serial = page->serial;
    for (;;) {
        int result = 0;
        auto packet = EncodedPacket_t::Read(&context, result);
        if (result < 0) break;  // the end, or what the readers will meet there themselves
        AVPacket const& raw = *packet->EncodedPacket();
        if (raw.stream_index != 0) continue;
        std::int64_t const stamp = raw.dts;
        std::int64_t const before = joiner.Offset();
        joiner.Join(context, *packet);
        // A link's granules start again at 0: its first packet breaks the time line. A link of
        // header packets only (no samples, no time) breaks nothing, and the link after it would
        // be taken for part of it (a move there would land on pages of a serial number the
        // container does not follow): a first page of a serial number of its own begins a link
        // too.
        std::optional<PageHead_t> page;
        if (raw.pos != lastPage && raw.pos >= 0) {
            page = PageHeadAt(*context.pb, raw.pos);
            lastPage = raw.pos;
        }
        bool begins = false;
        if (!first && raw.pos > links_.back().pos) {
            if (joiner.Offset() != before) {
                begins = !(unbroken && links_.back().pages.empty());
                unbroken = false;
            } else if (page && page->firstOfLink && page->serial != serial) {
                begins = unbroken = true;
            }
        }
        if (begins && page) serial = page->serial;
        if (begins) {
            Link_t link;
            link.pos = raw.pos;
            link.offset = joiner.Offset();
            link.start = raw.dts != AV_NOPTS_VALUE ? Microseconds(raw.dts, stream) : links_.back().start;
            links_.push_back(std::move(link));
        }
        first = false;
        Link_t& link = links_.back();
        if (raw.duration > 0 && raw.dts != AV_NOPTS_VALUE && raw.pos >= 0) {
            if (link.pages.empty() || link.pages.back().pos != raw.pos)
                link.pages.push_back({raw.pos, Microseconds(raw.dts, stream), stamp});
        } else if (links_.size() > 1 && link.pages.empty() && link.headers.size() < kMaxHeaders) {
            link.headers.push_back(std::move(packet));
        }
    }
}

OggLinks_t::~OggLinks_t() = default;

std::size_t OggLinks_t::LinkAt(std::int64_t time) const {
    auto const after = std::upper_bound(links_.begin() + 1, links_.end(), time,
                                        [](std::int64_t t, Link_t const& link) { return t < link.start; });
    return static_cast<std::size_t>(after - links_.begin()) - 1;
}

std::size_t OggLinks_t::LinkHolding(std::int64_t pos) const {
    auto const after = std::upper_bound(links_.begin() + 1, links_.end(), pos,
                                        [](std::int64_t p, Link_t const& link) { return p < link.pos; });
    return static_cast<std::size_t>(after - links_.begin()) - 1;
}

OggLinks_t::Page_t OggLinks_t::Landing(std::size_t link, std::int64_t time) const {
    std::vector<Page_t> const& pages = links_[link].pages;
    if (pages.empty()) return {links_[link].pos, links_[link].start, AV_NOPTS_VALUE};
    auto const after = std::upper_bound(pages.begin(), pages.end(), time,
                                        [](std::int64_t t, Page_t const& page) { return t < page.time; });
    std::ptrdiff_t const holding = std::max<std::ptrdiff_t>(0, after - pages.begin() - 1);
    return pages[static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, holding - 1))];
}

std::vector<std::unique_ptr<EncodedPacket_t>> OggLinks_t::Headers(std::size_t link) const {
    std::vector<std::unique_ptr<EncodedPacket_t>> copies;
    for (auto const& header : links_[link].headers) copies.push_back(CopyOf(*header));
    return copies;
}

}  // namespace video::ffmpeg
