// The part identity as the join reads it from a file's metadata: what a job writes reads back
// the same, and a text no job writes is no identity.
#include <gtest/gtest.h>

#include "PartIdentity.h"

namespace vff {
namespace {

constexpr char kDigest[] = "0302e43d5a3fde608a07815a8f5a48a609b1b7fe40cf2c1bcf58102a97c74a5f";

TEST(VffPartIdentity, ReadsWhatAJobWritesAndNothingElse) {
    struct Case {
        std::string part;  // between "vff export part: " and " sha256 DIGEST"
        bool identity;
    } const cases[] = {
        {"video 36:72", true},
        {"audio", true},
        {"audio from -1024/48000", true},  // AAC's priming
        {"audio from -481/48000", true},   // MP2's
        {"video 72:36x", false},
        {"audio from -1024/0", false},
        // An encoder's first packet lies within its priming of 0, never seconds away: such a
        // start would carry the join's time arithmetic past 64 bits.
        {"audio from -999999999999999999/1", false},
        {"audio from 90000/1", false},
        {"audio from -48001/48000", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.part);
        std::string const text = "vff export part: " + c.part + " sha256 " + kDigest;
        std::optional<PartIdentity> const identity = ParseIdentity(text);
        ASSERT_EQ(identity.has_value(), c.identity);
        if (identity) {
            EXPECT_EQ(identity->digest, kDigest);
            EXPECT_EQ(IdentityText(*identity), text);
        }
    }
}

}  // namespace
}  // namespace vff
