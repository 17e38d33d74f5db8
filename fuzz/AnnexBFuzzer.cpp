// Arbitrary bytes as a packet of the encoded-data writer: the Annex B scanner that looks for
// the SPS and PPS before the first slice, and the extraction of the two parameter sets, which
// must agree with it (units found only when the check holds, each behind its start code).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "video/ffmpeg/EncodedDataStreamWriterStrategy.h"

using video::ffmpeg::EncodedDataStreamWriterStrategy_t;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vff::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // An exact-size copy, so that any read past the end is caught.
    std::vector<unsigned char> packet(data, data + size);
    long length = static_cast<long>(packet.size());
    bool hasParameterSets = EncodedDataStreamWriterStrategy_t::IsSpsPpsFrameType(packet.data(), length);
    std::vector<unsigned char> units = EncodedDataStreamWriterStrategy_t::ParameterSets(packet.data(), length);
    if (!units.empty()) {
        static unsigned char const kStartCode[] = {0, 0, 0, 1};
        bool startsWithCode = units.size() > 4 && std::equal(kStartCode, kStartCode + 4, units.begin());
        if (!hasParameterSets || !startsWithCode || units.size() > packet.size()) std::abort();
    }
    return 0;
}
