// Arbitrary bytes as what the join reads from a segment's file before it trusts it: the part
// identity stored in the container's metadata (parsed, and when accepted written again and
// read back the same), and the first packet of an H.264 stream, scanned for its NAL unit types
// as length-prefixed units behind an avcC record (the first byte picks the length size, or none:
// Annex B). No read may pass the data, and every type found is a 5-bit nal_unit_type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_par.h>
}

#include "FuzzSupport.h"
#include "H264Units.h"
#include "PartIdentity.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vff::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) return 0;
    std::string const text(reinterpret_cast<char const*>(data), size);
    if (auto identity = vff::ParseIdentity(text)) {
        auto again = vff::ParseIdentity(vff::IdentityText(*identity));
        if (!again || again->digest != identity->digest || again->frames != identity->frames ||
            again->audioStart != identity->audioStart)
            std::abort();
    }
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> packet(data + 1, data + size);
    std::uint8_t avcc[7] = {1, 0x64, 0, 0x1f, static_cast<std::uint8_t>(0xfc | (data[0] & 3)), 0xe0, 0};
    AVCodecParameters stream{};
    if (data[0] & 4) {
        stream.extradata = avcc;
        stream.extradata_size = sizeof avcc;
    }
    std::vector<int> const types = vff::NalUnitTypes(packet.data(), packet.size(), stream);
    for (int type : types)
        if (type < 0 || type > 31) std::abort();
    if (types.size() > packet.size()) std::abort();
    (void)vff::BeginsWithIdrPicture(packet.data(), packet.size(), stream);
    return 0;
}
