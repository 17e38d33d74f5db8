#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/DecodingStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/AudioClock.h"
#include "video/ffmpeg/impl/DecodedPackets.h"
#include "video/ffmpeg/impl/DecodingLoop.h"

namespace video::ffmpeg {

namespace {
constexpr char kDecodeName[] = "video::ffmpeg::AudioDecodingStrategy_t::Decode";

// The stamps' time base: the packets' as the stream reader strategies set it, else the one
// handed in as seconds per tick.
AVRational StampTimeBase(AVCodecContext const& context, double timeBase) {
    if (context.pkt_timebase.num > 0 && context.pkt_timebase.den > 0) return context.pkt_timebase;
    return timeBase > 0.0 ? av_d2q(timeBase, 1 << 30) : AVRational{1, AV_TIME_BASE};
}
}  // namespace

AudioDecodingStrategy_t::AudioDecodingStrategy_t(CodecContextPtr context, double timeBase,
                                                 std::optional<std::int64_t> firstStamp)
    : context_(std::move(context)),
      timeBase_(timeBase),
      loop_(std::make_unique<DecodingLoop_t>(timeBase, DecodingLoop_t::StepBack_t::DecodeOn)),
      decoded_(std::make_unique<DecodedPackets_t>()) {
    decoder_ = avcodec_find_decoder(context_->codec_id);
    if (!decoder_) THROW_FFMPEG_ERROR(AVERROR_DECODER_NOT_FOUND);
    // A stream that says only "N channels" (a WAV with mask 0) gets the default order now:
    // a layout set after opening never reaches the frames, and the filters refuse layout 0.
    if (context_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && context_->ch_layout.nb_channels > 0)
        av_channel_layout_default(&context_->ch_layout, context_->ch_layout.nb_channels);
    streamRate_ = context_->sample_rate;
    // What the stream gave, kept before opening changes it, for a decoder opened anew.
    parameters_.reset(avcodec_parameters_alloc());
    if (!parameters_) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_from_context(parameters_.get(), context_.get()));
    packetTimeBase_ = context_->pkt_timebase;
    CHECK_FFMPEG(avcodec_open2(context_.get(), decoder_, nullptr));
    sampleRate_ = context_->sample_rate;
    clock_ = std::make_unique<AudioClock_t>(StampTimeBase(*context_, timeBase_), firstStamp);
}

AudioDecodingStrategy_t::~AudioDecodingStrategy_t() {
    if (context_) avcodec_close(context_.get());
}

std::shared_ptr<MediaSampleIntf_t> AudioDecodingStrategy_t::NextSample() { return samples_.NextSample(); }

void AudioDecodingStrategy_t::Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    auto const* encoded = dynamic_cast<EncodedPacket_t const*>(packet.get());
    if (AVPacket const* sent = encoded ? encoded->EncodedPacket() : nullptr; sent && sent->size > 0) {
        // What it gave was queued the first time; decoding it again on the newer state would
        // give that block twice, and with other samples.
        if (decoded_->Again(*sent)) return;
        clock_->Sending(sent->pts, sent->duration);
    }
    int const error = loop_->Decode(*context_, packet.get(), false, [this](AVFrame& frame) { Queue(frame); });
    if (error < 0) {
        base::system::Log(base::system::LogLevel::Error, "%s: decode audio error, skip packet\n", kDecodeName);
        VIDEO_THROW(VideoException_t, std::string(kDecodeName) + ": decode audio error, skip packet");
    }
}

void AudioDecodingStrategy_t::Flush() {
    Reopen();
    clock_->Reset();
    decoded_->Clear();
}

// A flushed decoder is not a fresh one: AAC's gives other samples after it than a decoder
// opened anew, and a decoder that drops its own delay from the start of what it decodes (Opus' pre-skip) drops it
// once per opening, not again after a flush. So the samples after a seek depended on what the
// reader had decoded before it, and differed from a fresh reader's (and the ffmpeg CLI's -ss
// decode, which opens its decoder anew). The decoder is opened anew, which costs little for
// audio; with a delay, a landing past the start then loses that many samples of its first
// packet, which lie in the pre-roll before the target.
void AudioDecodingStrategy_t::Reopen() {
    CodecContextPtr fresh(avcodec_alloc_context3(nullptr));
    if (!fresh) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_to_context(fresh.get(), parameters_.get()));
    fresh->pkt_timebase = packetTimeBase_;
    CHECK_FFMPEG(avcodec_open2(fresh.get(), decoder_, nullptr));
    avcodec_close(context_.get());
    context_ = std::move(fresh);
    loop_->Flush(*context_);
}

void AudioDecodingStrategy_t::Queue(AVFrame& frame) {
    if (!AcceptsRate(frame.sample_rate)) return;
    auto sample = std::make_shared<AudioFrame_t>();
    AVFrame* target = sample->Frame();
    av_frame_move_ref(target, &frame);
    if (target->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && target->ch_layout.nb_channels > 0)
        av_channel_layout_default(&target->ch_layout, target->ch_layout.nb_channels);
    std::int64_t const stamp = target->pts != AV_NOPTS_VALUE ? target->pts : target->best_effort_timestamp;
    std::optional<double> placed;
    if (target->sample_rate > 0)
        placed = stamp != AV_NOPTS_VALUE ? clock_->Place(stamp, target->nb_samples, target->sample_rate)
                                         : clock_->PlaceUnstamped(target->nb_samples, target->sample_rate);
    double const timeStamp = placed ? *placed : loop_->TimeStamp(*target);
    // Exact, unlike the packet duration, which codecs round or leave out.
    double const duration = static_cast<double>(target->nb_samples) / target->sample_rate;
    sample->TimeStamp(timeStamp);
    sample->Duration(duration);
    loop_->Advance(timeStamp, duration);
    samples_.Push(sample);
}

// The frames that match the decoder are kept: the rate right after opening, or the stream's own
// rate (HE-AAC opens at its core rate and delivers twice that). Others are dropped, and said
// once, so that a clip does not go silent without a word.
bool AudioDecodingStrategy_t::AcceptsRate(int sampleRate) {
    if (sampleRate > 0 && (sampleRate == sampleRate_ || sampleRate == streamRate_)) return true;
    if (!rateWarned_) {
        rateWarned_ = true;
        base::system::Log(base::system::LogLevel::Error,
                          "%s: dropping audio at %d Hz, the decoder was opened at %d Hz\n", kDecodeName,
                          sampleRate, sampleRate_);
    }
    return false;
}

}  // namespace video::ffmpeg
