// The audio job's own account of what it wrote: how many packets and bytes its encoder gave the
// muxer. The part's identity is written with the header, before the encoder has finished, so it
// cannot say where the audio ends; and a file cut short at its end (a copy that stopped, a full
// disk on another node) still reads, only without its last packets, while an encoder's track may
// lawfully end short of the time line (MP2 in MPEG-TS ends its priming early). The tally is
// written beside the file ("FILE.tally") once the file is complete, and the join copies the
// audio only when it finds every packet and byte the tally counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vff {

struct AudioTally {
    std::string identity;  // IdentityText of the part it counts
    std::int64_t packets = 0;
    std::int64_t bytes = 0;  // of the packets' data

    void Add(std::int64_t size) {
        ++packets;
        bytes += size;
    }
};

std::string TallyPath(std::string const& audioFile);

// Writes the tally of `audioFile` (under a temporary name, renamed into place); throws Error.
void SaveTally(std::string const& audioFile, AudioTally const& tally);
// Removes a tally left by an earlier run, before the file it counts is replaced.
void RemoveTally(std::string const& audioFile);
// The tally of `audioFile`; empty when there is none (its job did not finish). Throws Error
// naming `name` for a file that is not a tally.
std::optional<AudioTally> LoadTally(std::string const& audioFile, std::string const& name);

}  // namespace vff
