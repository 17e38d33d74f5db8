// Descriptions of the audio transforms a host attaches to a composition node's Transforms().
#pragma once

#include "video/Composition.h"
#include "video/composition/Export.h"

namespace video {

// Fade the node's audio in over its first `length` seconds.
class VIDEO_COMPOSITION_EXPORT AudioFadeInMetadata_t : public TransformMetadataIntf_t {
public:
    explicit AudioFadeInMetadata_t(double length);
    ~AudioFadeInMetadata_t() override;
    double Length() const { return length_; }

private:
    double length_;
};

// Fade the node's audio out over its last `length` seconds.
class VIDEO_COMPOSITION_EXPORT AudioFadeOutMetadata_t : public TransformMetadataIntf_t {
public:
    explicit AudioFadeOutMetadata_t(double length);
    ~AudioFadeOutMetadata_t() override;
    double Length() const { return length_; }

private:
    double length_;
};

// Re-batch the node's audio into encoder-sized frames before encoding.
class VIDEO_COMPOSITION_EXPORT PreEncodingTransformMetadata_t : public TransformMetadataIntf_t {
public:
    PreEncodingTransformMetadata_t();
    ~PreEncodingTransformMetadata_t() override;
};

}  // namespace video
