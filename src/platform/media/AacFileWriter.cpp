// SPDX-License-Identifier: Apache-2.0
#include "platform/media/AacFileWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "platform/media/LibraryErrors.hpp"
#include "platform/media/LibraryHandles.hpp"
#include "platform/media/MediaStatus.hpp"

namespace vintrel {

namespace {

struct MuxerFreer {
    void operator()(AVFormatContext* muxer) const {
        if (muxer->pb) avio_closep(&muxer->pb);
        avformat_free_context(muxer);
    }
};

using Encoder = media::Codec;

// The bit rates AAC encoders are commonly offered at, in bits per second.
constexpr std::int64_t standardBitRates[] = {
    8000,  12000, 16000,  20000,  24000,  28000,  32000,  40000,  48000,  56000,  64000,
    80000, 96000, 112000, 128000, 144000, 160000, 192000, 224000, 256000, 288000, 320000,
};

const AVCodec* nativeEncoder() {
    // By name: another AAC encoder the libraries were built with must not
    // take its place.
    return avcodec_find_encoder_by_name("aac");
}

// An open AAC-LC encoder; `bitRate` 0 keeps the encoder's default.
Encoder openEncoder(int sampleRate, int channels, std::int64_t bitRate) {
    const AVCodec* codec = nativeEncoder();
    if (!codec) throw media::error(AVERROR_ENCODER_NOT_FOUND);
    Encoder encoder(avcodec_alloc_context3(codec));
    if (!encoder) throw media::error(AVERROR(ENOMEM));
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = sampleRate;
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->time_base = AVRational{1, sampleRate};
    encoder->profile = FF_PROFILE_AAC_LOW;
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    encoder->thread_count = 1;
    if (bitRate > 0) encoder->bit_rate = bitRate;
    const int result = avcodec_open2(encoder.get(), codec, nullptr);
    // Whatever the encoder refuses at open is a rate, layout or setting it
    // does not support; the rate is the one a user can do something about.
    if (result < 0) {
        bool rateKnown = codec->supported_samplerates == nullptr;
        for (const int* rate = codec->supported_samplerates; rate && *rate != 0; ++rate) {
            rateKnown = rateKnown || *rate == sampleRate;
        }
        throw media::error(unsupportedFormatStatus,
                           !rateKnown
                               ? "AAC cannot store audio at " + std::to_string(sampleRate) + " Hz"
                               : "AAC cannot store " + std::to_string(channels) + " channels at " +
                                     std::to_string(sampleRate) + " Hz");
    }
    return encoder;
}

} // namespace

struct AacFileWriter::State {
    int sampleRate = 0;
    int channels = 0;
    AudioFormat clientFormat;
    Encoder encoder;
    std::int64_t highestBitRate = 0;
    std::unique_ptr<AVFormatContext, MuxerFreer> muxer;
    AVStream* stream = nullptr;
    media::Frame frame{av_frame_alloc()};
    media::Packet packet{av_packet_alloc()};
    bool started = false;
    bool finished = false;
    int framesHeld = 0; // in `frame`, which collects one encoder frame
    std::int64_t framesSent = 0;

    void start();
    void fill(const PcmBuffer& buffer, std::int64_t from, int count);
    void send(AVFrame* toSend);
    void check(int result);
};

AacFileWriter::AacFileWriter(const std::string& path, double sampleRate, std::uint32_t channelCount)
    : state_(std::make_unique<State>()) {
    media::silenceLibraries();
    State& s = *state_;
    if (!s.frame || !s.packet) throw media::error(AVERROR(ENOMEM));
    if (!(sampleRate >= 1 && sampleRate <= INT_MAX && sampleRate == static_cast<int>(sampleRate)) ||
        channelCount < 1 || channelCount > INT_MAX) {
        char text[96];
        std::snprintf(text, sizeof text, "AAC cannot store %u channels at %g Hz", channelCount,
                      sampleRate);
        throw media::error(unsupportedFormatStatus, text);
    }
    s.sampleRate = static_cast<int>(sampleRate);
    s.channels = static_cast<int>(channelCount);
    s.clientFormat = {SampleType::float32, sampleRate, channelCount, false};
    s.encoder = openEncoder(s.sampleRate, s.channels, 0);
    // The encoder lowers a bit rate above what its frames can carry to that
    // ceiling; asking for the most shows where it lies.
    s.highestBitRate = openEncoder(s.sampleRate, s.channels, INT_MAX)->bit_rate;

    const std::string url = "file:" + path;
    AVFormatContext* muxer = nullptr;
    int result = avformat_alloc_output_context2(&muxer, nullptr, "ipod", url.c_str());
    if (result < 0) throw media::error(result);
    s.muxer.reset(muxer);
    s.stream = avformat_new_stream(muxer, nullptr);
    if (!s.stream) throw media::error(AVERROR(ENOMEM));
    result = avio_open(&muxer->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) throw media::error(result);
}

AacFileWriter::~AacFileWriter() = default;

void AacFileWriter::setClientFormat(const AudioFormat& format) {
    State& s = *state_;
    if (format.sampleType != SampleType::float32 || format.sampleRate != s.sampleRate ||
        format.channelCount != static_cast<std::uint32_t>(s.channels)) {
        throw media::error(unsupportedFormatStatus,
                           "the encoder takes float audio at the file's rate and channels");
    }
    s.clientFormat = format;
}

std::vector<BitRateRange> AacFileWriter::applicableBitRates() const {
    std::vector<BitRateRange> ranges;
    for (const std::int64_t rate : standardBitRates) {
        if (rate > state_->highestBitRate) break;
        ranges.push_back({static_cast<double>(rate), static_cast<double>(rate)});
    }
    return ranges;
}

void AacFileWriter::setBitRate(std::uint32_t bitsPerSecond) {
    State& s = *state_;
    if (s.started)
        throw media::error(otherFailureStatus, "the bit rate is fixed once encoding began");
    s.encoder = openEncoder(s.sampleRate, s.channels, bitsPerSecond);
}

void AacFileWriter::State::check(int result) {
    if (result < 0) throw media::error(result);
    if (muxer->pb && muxer->pb->error < 0) throw media::error(muxer->pb->error);
}

void AacFileWriter::State::start() {
    started = true;
    check(avcodec_parameters_from_context(stream->codecpar, encoder.get()));
    stream->time_base = encoder->time_base;
    AVDictionary* options = nullptr;
    // The index goes to the front, so the file plays while it streams.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int result = avformat_write_header(muxer.get(), &options);
    av_dict_free(&options);
    check(result);

    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = sampleRate;
    frame->nb_samples = encoder->frame_size;
    check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout));
    check(av_frame_get_buffer(frame.get(), 0));
}

// Copies `count` frames of the buffer, from frame `from`, into the frame
// being collected. Samples past full scale are clipped to it: the encoder
// searches for a quantizer without end on samples some hundred thousand
// times too loud, which only float files can hold, and a player clips them
// anyway.
void AacFileWriter::State::fill(const PcmBuffer& buffer, std::int64_t from, int count) {
    const std::int64_t stride = buffer.format().interleaved ? channels : 1;
    for (int c = 0; c < channels; ++c) {
        const float* source = buffer.format().interleaved
                                  ? buffer.samples<float>() + from * channels + c
                                  : buffer.samples<float>(static_cast<std::uint32_t>(c)) + from;
        float* target = reinterpret_cast<float*>(frame->extended_data[c]) + framesHeld;
        for (int i = 0; i < count; ++i) target[i] = std::clamp(source[i * stride], -1.0f, 1.0f);
    }
    framesHeld += count;
}

// Hands one frame (or, with null, the end) to the encoder and writes every
// packet it gives back.
void AacFileWriter::State::send(AVFrame* toSend) {
    if (toSend) {
        toSend->pts = framesSent;
        framesSent += toSend->nb_samples;
    }
    check(avcodec_send_frame(encoder.get(), toSend));
    for (;;) {
        const int result = avcodec_receive_packet(encoder.get(), packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        check(result);
        av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int written = av_write_frame(muxer.get(), packet.get());
        av_packet_unref(packet.get());
        check(written);
    }
}

void AacFileWriter::write(const PcmBuffer& buffer) {
    State& s = *state_;
    if (s.finished) throw media::error(otherFailureStatus, "the file is already finished");
    if (buffer.format() != s.clientFormat) {
        throw media::error(unsupportedFormatStatus,
                           "the audio is not in the encoder's input format");
    }
    if (!s.started) s.start();
    const std::int64_t frames = buffer.frameLength();
    std::int64_t done = 0;
    while (done < frames) {
        if (s.framesHeld == 0) s.check(av_frame_make_writable(s.frame.get()));
        const int count = static_cast<int>(
            std::min<std::int64_t>(s.frame->nb_samples - s.framesHeld, frames - done));
        s.fill(buffer, done, count);
        done += count;
        if (s.framesHeld == s.frame->nb_samples) {
            s.send(s.frame.get());
            s.framesHeld = 0;
        }
    }
}

void AacFileWriter::finish() {
    State& s = *state_;
    if (s.finished) return;
    if (!s.started) s.start();
    if (s.framesHeld > 0) {
        // The encoder takes a shorter last frame.
        s.frame->nb_samples = s.framesHeld;
        s.send(s.frame.get());
        s.framesHeld = 0;
    }
    s.send(nullptr);
    s.check(av_write_trailer(s.muxer.get()));
    s.finished = true;
    s.check(avio_closep(&s.muxer->pb));
}

} // namespace vintrel
