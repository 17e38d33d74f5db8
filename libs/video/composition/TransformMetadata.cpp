/*
 * Defines the fade and re-batching descriptions' constructors and destructors out of line, which
 * keeps their vtables in this library.
 */
#include "video/composition/TransformMetadata.h"

namespace video {

// No range check: a zero or negative length reaches Length() unchanged.
AudioFadeInMetadata_t::AudioFadeInMetadata_t(double length) : length_(length) {}
AudioFadeInMetadata_t::~AudioFadeInMetadata_t() = default;

AudioFadeOutMetadata_t::AudioFadeOutMetadata_t(double length) : length_(length) {}
AudioFadeOutMetadata_t::~AudioFadeOutMetadata_t() = default;

PreEncodingTransformMetadata_t::PreEncodingTransformMetadata_t() = default;
PreEncodingTransformMetadata_t::~PreEncodingTransformMetadata_t() = default;

}  // namespace video
