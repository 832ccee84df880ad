// SPDX-License-Identifier: Apache-2.0
#include "platform/media/AudioFileReader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "common/Samples.hpp"
#include "platform/media/LibraryErrors.hpp"
#include "platform/media/LibraryHandles.hpp"
#include "platform/media/MediaStatus.hpp"
#include "platform/media/StreamTimeline.hpp"

namespace vintrel {

namespace {

struct ContainerCloser {
    void operator()(AVFormatContext* container) const { avformat_close_input(&container); }
};

std::optional<SampleType> sampleTypeOf(int format) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format))) {
    case AV_SAMPLE_FMT_U8: return SampleType::uint8;
    case AV_SAMPLE_FMT_S16: return SampleType::int16;
    case AV_SAMPLE_FMT_S32: return SampleType::int32;
    case AV_SAMPLE_FMT_FLT: return SampleType::float32;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_S64: return SampleType::float64;
    default: return std::nullopt;
    }
}

// Converts `count` frames of a decoded frame, from frame `from` on, into the
// float buffer at frame `at`, in whichever layout each side has.
template <class S>
void convertFrames(const AVFrame& frame, std::int64_t from, PcmBuffer& buffer, std::int64_t at,
                   std::int64_t count) {
    const std::int64_t channels = buffer.format().channelCount;
    const bool sourcePlanar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format));
    const bool targetPlanar = !buffer.format().interleaved;
    if (!sourcePlanar && !targetPlanar) {
        const S* source = reinterpret_cast<const S*>(frame.extended_data[0]) + from * channels;
        float* target = buffer.samples<float>() + at * channels;
        for (std::int64_t i = 0; i < count * channels; ++i) target[i] = toFloat(source[i]);
        return;
    }
    for (std::int64_t c = 0; c < channels; ++c) {
        const S* source =
            sourcePlanar ? reinterpret_cast<const S*>(frame.extended_data[c]) + from
                         : reinterpret_cast<const S*>(frame.extended_data[0]) + from * channels + c;
        const std::int64_t sourceStep = sourcePlanar ? 1 : channels;
        float* target = targetPlanar ? buffer.samples<float>(static_cast<std::uint32_t>(c)) + at
                                     : buffer.samples<float>() + at * channels + c;
        const std::int64_t targetStep = targetPlanar ? 1 : channels;
        if (sourceStep == 1 && targetStep == 1) {
            for (std::int64_t i = 0; i < count; ++i) target[i] = toFloat(source[i]);
        } else {
            for (std::int64_t i = 0; i < count; ++i) {
                target[i * targetStep] = toFloat(source[i * sourceStep]);
            }
        }
    }
}

void convertFrames(const AVFrame& frame, std::int64_t from, PcmBuffer& buffer, std::int64_t at,
                   std::int64_t count) {
    switch (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame.format))) {
    case AV_SAMPLE_FMT_U8: return convertFrames<std::uint8_t>(frame, from, buffer, at, count);
    case AV_SAMPLE_FMT_S16: return convertFrames<std::int16_t>(frame, from, buffer, at, count);
    case AV_SAMPLE_FMT_S32: return convertFrames<std::int32_t>(frame, from, buffer, at, count);
    case AV_SAMPLE_FMT_S64: return convertFrames<std::int64_t>(frame, from, buffer, at, count);
    case AV_SAMPLE_FMT_FLT: return convertFrames<float>(frame, from, buffer, at, count);
    case AV_SAMPLE_FMT_DBL: return convertFrames<double>(frame, from, buffer, at, count);
    default: break;
    }
}

// Zeros `count` frames of the float buffer from frame `at`.
void silenceFrames(PcmBuffer& buffer, std::int64_t at, std::int64_t count) {
    const std::int64_t channels = buffer.format().channelCount;
    if (buffer.format().interleaved) {
        std::fill_n(buffer.samples<float>() + at * channels, count * channels, 0.0f);
        return;
    }
    for (std::int64_t c = 0; c < channels; ++c) {
        std::fill_n(buffer.samples<float>(static_cast<std::uint32_t>(c)) + at, count, 0.0f);
    }
}

} // namespace

struct AudioFileReader::State {
    std::unique_ptr<AVFormatContext, ContainerCloser> container;
    media::Codec decoder;
    media::Packet packet{av_packet_alloc()};
    media::Frame frame{av_frame_alloc()};
    int stream = -1;

    AudioFormat fileFormat;
    AudioFormat processingFormat;
    AudioFormat clientFormat;

    bool frameHeld = false;        // `frame` has frames not yet delivered
    std::int64_t frameOffset = 0;  // the first of them
    bool inputEnded = false;       // the decoder was told the stream is over
    bool decoderEnded = false;     // and has given out everything
    std::optional<Error> deferred; // met while looking ahead; the next read throws it

    // Damage: packets the decoder rejected and failed container reads, in
    // all and since the last decoded frame, with the last one's error.
    std::int64_t damage = 0;
    bool decodedAny = false;
    std::int64_t damageSinceFrame = 0;
    int failedReadsInARow = 0;
    std::optional<Error> lastDamage;

    // Where decoded frames lie in time, and the silence for lost audio
    // still owed before the held frame.
    StreamTimeline timeline;
    std::int64_t silenceHeld = 0;

    std::int64_t position = 0;
    std::int64_t length = unknownLength;

    void open(const std::string& path);
    bool fetch();
    void feed();
    void noteDamage(int code, bool decoding);
    bool endOfDecoding();
    void place();
    void endInput();
    void checkFrame() const;
};

void AudioFileReader::State::open(const std::string& path) {
    if (!packet || !frame) throw media::error(AVERROR(ENOMEM));
    AVDictionary* options = nullptr;
    // Only local files: a path must not reach network or pipe protocols, nor
    // make a playlist open anything but files.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    int result = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0) {
        // No demuxer recognised the contents, or the one that did found no
        // description of the streams (an index lost to a cut, say).
        if (result == AVERROR_INVALIDDATA) {
            throw media::error(
                unreadableTypeStatus,
                "the file is not in a known media format, or is damaged beyond reading");
        }
        throw media::error(result);
    }
    container.reset(opened);
    result = avformat_find_stream_info(container.get(), nullptr);
    if (result < 0) throw media::error(result);
    // WAV data comes in packets of 4 kB by default; 16 kB ones cut the
    // per-packet work, a good part of a WAV conversion's CPU time, to a
    // quarter. Larger ones gained little more and raised the peak memory of
    // an hour-long encode by 4 MB. Only from here on, though: while the
    // stream is looked at, the library tries its first 32 packets of 16-bit
    // PCM against every format it knows (in case they hold something else),
    // and with packets four times as large that costs four times as much, a
    // tenth of a ten-minute conversion.
    const std::string_view demuxer = container->iformat->name;
    if (demuxer == "wav" || demuxer == "w64") {
        av_opt_set_int(container->priv_data, "max_size", 16384, 0);
    }

    // The track a player would take: the default-flagged one where a file
    // has several.
    stream = av_find_best_stream(container.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) throw media::error(unreadableTypeStatus, "no audio stream");
    for (unsigned i = 0; i < container->nb_streams; ++i) {
        if (static_cast<int>(i) != stream) container->streams[i]->discard = AVDISCARD_ALL;
    }

    const AVStream* audio = container->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(audio->codecpar->codec_id);
    if (!codec) throw media::error(AVERROR_DECODER_NOT_FOUND);
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) throw media::error(AVERROR(ENOMEM));
    result = avcodec_parameters_to_context(decoder.get(), audio->codecpar);
    if (result < 0) throw media::error(result);
    decoder->pkt_timebase = audio->time_base;
    decoder->thread_count = 1;
    result = avcodec_open2(decoder.get(), codec, nullptr);
    if (result < 0) {
        throw media::error(result, result == AVERROR_INVALIDDATA ? unsupportedFormatStatus
                                                                 : media::statusOf(result));
    }

    // The first decoded frame settles the format, since some streams only
    // state it there.
    int rate = decoder->sample_rate > 0 ? decoder->sample_rate : audio->codecpar->sample_rate;
    int channels = decoder->ch_layout.nb_channels > 0 ? decoder->ch_layout.nb_channels
                                                      : audio->codecpar->ch_layout.nb_channels;
    int sampleFormat = decoder->sample_fmt;
    if (fetch()) {
        rate = frame->sample_rate;
        channels = frame->ch_layout.nb_channels;
        sampleFormat = frame->format;
    }
    if (rate <= 0)
        throw media::error(unsupportedFormatStatus, "the audio stream states no sample rate");
    if (sampleFormat != AV_SAMPLE_FMT_NONE && !sampleTypeOf(sampleFormat)) {
        throw media::error(unsupportedFormatStatus, "the decoder's sample format is not supported");
    }
    const bool planar = sampleFormat != AV_SAMPLE_FMT_NONE &&
                        av_sample_fmt_is_planar(static_cast<AVSampleFormat>(sampleFormat));

    fileFormat.sampleType = sampleTypeOf(sampleFormat).value_or(SampleType::float32);
    fileFormat.sampleRate = rate;
    fileFormat.channelCount = static_cast<std::uint32_t>(std::max(channels, 0));
    fileFormat.interleaved = !planar;

    processingFormat.sampleType = SampleType::float32;
    processingFormat.sampleRate = rate;
    processingFormat.channelCount = static_cast<std::uint32_t>(std::max(channels, 1));
    processingFormat.interleaved = !planar;
    clientFormat = processingFormat;
    if (frameHeld) checkFrame();
    if (decoderEnded) length = 0;
}

// How much undecodable data may end a stream that is still taken as
// complete: a file cut off mid-block ends in one packet the decoder cannot
// use, a few at most. More means nothing decodable follows the damage.
constexpr std::int64_t tolerableTrailingDamage = 8;
// Container reads that fail one after another before the container counts
// as unreadable from there on.
constexpr int failedReadsBeforeGivingUp = 64;

// Makes the next decoded frame the held one; false once the stream is over.
// Packets that fail to decode are skipped, as players skip them; whether the
// stream as a whole has failed is decided once, at its end.
bool AudioFileReader::State::fetch() {
    for (;;) {
        const int result = avcodec_receive_frame(decoder.get(), frame.get());
        if (result == 0) {
            if (frame->nb_samples <= 0) {
                av_frame_unref(frame.get());
                continue;
            }
            if (processingFormat.sampleRate > 0) checkFrame();
            place();
            decodedAny = true;
            damageSinceFrame = 0;
            frameHeld = true;
            frameOffset = 0;
            return true;
        }
        if (result == AVERROR_EOF) return endOfDecoding();
        if (result != AVERROR(EAGAIN)) {
            noteDamage(result, true);
            // A decoder that fails while it drains has nothing more to give.
            if (inputEnded) return endOfDecoding();
        }
        feed();
    }
}

// Hands the decoder the stream's next packet, or the end of the stream.
void AudioFileReader::State::feed() {
    if (inputEnded) {
        // A drained decoder answers with its end, never with a wish for more.
        throw media::error(otherFailureStatus,
                           "the decoder wants data after the end of the stream");
    }
    for (;;) {
        int result = av_read_frame(container.get(), packet.get());
        if (result == AVERROR_EOF) return endInput();
        if (result < 0) {
            // Most containers find their way to the next good packet.
            noteDamage(result, false);
            if (++failedReadsInARow >= failedReadsBeforeGivingUp) return endInput();
            continue;
        }
        failedReadsInARow = 0;
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        result = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (result < 0 && result != AVERROR(EAGAIN)) noteDamage(result, true);
        return;
    }
}

// A packet the decoder rejects is damaged data whatever number the decoder
// gives (some give private ones); a failed container read keeps its cause,
// which may be the disk's.
void AudioFileReader::State::noteDamage(int code, bool decoding) {
    ++damage;
    ++damageSinceFrame;
    std::int32_t status = media::statusOf(code);
    if (decoding && status == otherFailureStatus && code != AVERROR(ENOMEM)) {
        status = damagedDataStatus;
    }
    lastDamage = status == damagedDataStatus ? media::error(status, "the audio data is damaged")
                                             : media::error(code, status);
}

// The one place that judges damage. A stream with a damaged stretch in it is
// complete: the stretch was skipped. It has failed when damage ends it (more
// than a cut-off last block), or when nothing in it could be decoded at all.
bool AudioFileReader::State::endOfDecoding() {
    const bool nothingDecoded = !decodedAny && damage > 0;
    if (nothingDecoded || damageSinceFrame > tolerableTrailingDamage) {
        const auto status = static_cast<std::int32_t>(lastDamage->code());
        std::string reason = lastDamage->description();
        if (status == damagedDataStatus && nothingDecoded) {
            reason = "the audio data is damaged and none of it can be decoded";
        } else if (status == damagedDataStatus) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "the audio data is damaged after %.1f s and nothing decodable follows",
                          static_cast<double>(timeline.reached()) / std::max(timeline.rate(), 1));
            reason = text;
        }
        throw media::error(status, reason);
    }
    decoderEnded = true;
    return false;
}

// Places the new frame on the stream's timeline, which says how much
// silence stands for audio lost before it (skipped packets, or data the
// container skipped over).
void AudioFileReader::State::place() {
    const int rate = frame->sample_rate;
    const AVRational timeBase = container->streams[stream]->time_base;
    const AVRational frameTime{1, std::max(rate, 1)};
    // Timestamps this far out are made up; keeping clear of them keeps the
    // timeline's sums far from overflowing.
    const auto inFrames = [&](std::int64_t time) -> std::optional<std::int64_t> {
        if (time == AV_NOPTS_VALUE || rate <= 0) return std::nullopt;
        const std::int64_t frames = av_rescale_q(time, timeBase, frameTime);
        if (frames > std::int64_t{1} << 60 || frames < -(std::int64_t{1} << 60))
            return std::nullopt;
        return frames;
    };
    StreamTimeline::Block block;
    block.start = inFrames(frame->pts);
    block.frames = frame->nb_samples;
    block.rate = rate;
    block.tick = av_rescale_q_rnd(1, timeBase, frameTime, AV_ROUND_UP);
    block.afterDamage = damageSinceFrame > 0;
    block.streamStart = inFrames(container->streams[stream]->start_time);
    silenceHeld += timeline.place(block);
}

void AudioFileReader::State::endInput() {
    inputEnded = true;
    avcodec_send_packet(decoder.get(), nullptr);
}

void AudioFileReader::State::checkFrame() const {
    if (frame->sample_rate != processingFormat.sampleRate ||
        static_cast<std::uint32_t>(frame->ch_layout.nb_channels) != processingFormat.channelCount) {
        throw media::error(unsupportedFormatStatus,
                           "the sample rate or channel count changes within the stream");
    }
    if (!sampleTypeOf(frame->format)) {
        throw media::error(unsupportedFormatStatus, "the decoder's sample format is not supported");
    }
}

AudioFileReader::AudioFileReader(const std::string& path) : state_(std::make_unique<State>()) {
    media::silenceLibraries();
    state_->open(path);
}

AudioFileReader::~AudioFileReader() = default;

const AudioFormat& AudioFileReader::fileFormat() const noexcept { return state_->fileFormat; }
const AudioFormat& AudioFileReader::processingFormat() const noexcept {
    return state_->processingFormat;
}
const AudioFormat& AudioFileReader::clientFormat() const noexcept { return state_->clientFormat; }

void AudioFileReader::setClientFormat(const AudioFormat& format) {
    const AudioFormat& own = state_->processingFormat;
    if (format.sampleType != SampleType::float32 || format.sampleRate != own.sampleRate ||
        format.channelCount != own.channelCount) {
        throw media::error(unsupportedFormatStatus,
                           "audio can only be read as float at the stream's own rate and channels");
    }
    state_->clientFormat = format;
}

void AudioFileReader::read(PcmBuffer& buffer) {
    State& s = *state_;
    buffer.setFrameLength(0);
    if (buffer.format() != s.clientFormat) {
        throw media::error(unsupportedFormatStatus, "the buffer is not in the reader's format");
    }
    if (s.deferred) throw *s.deferred;

    // A failure after some frames were delivered waits for the next read,
    // so that every good frame is handed out first.
    const auto advance = [&s](std::int64_t delivered) {
        try {
            return s.fetch();
        } catch (const Error& error) {
            if (delivered == 0) throw;
            s.deferred = error;
            return false;
        }
    };

    const std::int64_t capacity = buffer.frameCapacity();
    std::int64_t filled = 0;
    while (filled < capacity) {
        if (!s.frameHeld && (s.decoderEnded || !advance(filled))) break;
        if (s.silenceHeld > 0) {
            const std::int64_t count = std::min(s.silenceHeld, capacity - filled);
            silenceFrames(buffer, filled, count);
            s.silenceHeld -= count;
            filled += count;
            continue;
        }
        const std::int64_t count =
            std::min<std::int64_t>(s.frame->nb_samples - s.frameOffset, capacity - filled);
        convertFrames(*s.frame, s.frameOffset, buffer, filled, count);
        s.frameOffset += count;
        filled += count;
        if (s.frameOffset == s.frame->nb_samples) {
            s.frameHeld = false;
            av_frame_unref(s.frame.get());
        }
    }
    // Look ahead, so that the read that delivers the last frames knows it.
    if (!s.frameHeld && !s.decoderEnded && !s.deferred) advance(filled);

    buffer.setFrameLength(static_cast<std::uint32_t>(filled));
    s.position += filled;
    if (s.decoderEnded && !s.frameHeld) s.length = s.position;
}

std::int64_t AudioFileReader::framePosition() const noexcept { return state_->position; }
std::int64_t AudioFileReader::length() const noexcept { return state_->length; }

} // namespace vintrel
