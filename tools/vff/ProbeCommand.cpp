/*
 * Describes the inputs one after another, as text at once or as a JSON array at the end. An input
 * that fails is reported on stderr and turns the status to 1, but the others still run.
 */
#include <iostream>

#include "Commands.h"
#include "Error.h"
#include "Interrupt.h"
#include "MediaInfo.h"

namespace vff {

int Probe(std::vector<std::string> const& inputs, bool json, std::ostream& out) {
    int status = 0;
    nlohmann::json all = nlohmann::json::array();
    for (std::string const& input : inputs) {
        try {
            OpenedMedia media = OpenMedia(input);
            if (json)
                all.push_back(DescribeJson(media, input));
            else
                out << Describe(media, input);
        } catch (Error const& error) {
            if (Interrupted()) throw;  // the rest is not asked for any more
            std::cerr << "vff: " << error.what() << "\n";
            status = 1;
        }
    }
    // Failed inputs are simply absent; if none opened, this prints [].
    if (json) out << all.dump(2) << "\n";
    return status;
}

}  // namespace vff
