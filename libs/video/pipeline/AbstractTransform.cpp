/*
 * Forwards reading and flushing to the one output queue, so derived classes need only fill it.
 */
#include "video/pipeline/AbstractTransform.h"

namespace video {

AbstractTransform_t::AbstractTransform_t() = default;

AbstractTransform_t::~AbstractTransform_t() = default;

std::shared_ptr<MediaSampleIntf_t> AbstractTransform_t::NextSample() { return pipeline_.NextSample(); }

void AbstractTransform_t::Flush() { pipeline_.Clear(); }

}  // namespace video
