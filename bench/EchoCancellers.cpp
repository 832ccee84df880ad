// SPDX-License-Identifier: Apache-2.0
// The echo cancellers considered for record --cancel-echo, run offline over
// one recording: the microphone as it was recorded and what the speakers
// played, two files of one timeline (record --computer). Writes each
// canceller's microphone and prints, per canceller, its CPU time per second
// of audio:
//
//   echo_cancellers MICROPHONE.wav COMPUTER.wav OUT-RECORDER.wav OUT-WEBRTC.wav OUT-SPEEX.wav
//
// The recorder's is speexdsp's filter and its own suppressor as record
// --cancel-echo runs them, delay finding included; WebRTC's runs in the same
// place. speexdsp's filter and preprocessor on their own are here only for
// comparison.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "audio/Resampler.hpp"
#include "record/EchoRemoval.hpp"

namespace {

constexpr int rate = 16000;
constexpr std::size_t headerBytes = 44;
constexpr int frame = 160;
// The speex filter must span the whole echo path, delay included: half a
// second.
constexpr int speexTaps = rate / 2;

std::vector<std::int16_t> readWav(const char* path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::int16_t> samples;
    for (std::size_t i = headerBytes; i + 1 < bytes.size(); i += 2) {
        samples.push_back(static_cast<std::int16_t>(
            static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
    return samples;
}

void put32(std::ofstream& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put16(std::ofstream& out, std::uint16_t value) {
    out.put(static_cast<char>(value & 0xff));
    out.put(static_cast<char>(value >> 8));
}

void writeWav(const char* path, const std::vector<std::int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, bytes + 36);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    for (const std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
}

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

using FrameCanceller = std::function<void(const std::int16_t* microphone,
                                          const std::int16_t* reference, std::int16_t* out)>;

// Runs `canceller` frame by frame; returns CPU seconds per second of audio.
double run(const std::vector<std::int16_t>& microphone, const std::vector<std::int16_t>& reference,
           std::vector<std::int16_t>& out, const FrameCanceller& canceller) {
    const std::size_t frames = std::min(microphone.size(), reference.size()) / frame;
    out.assign(frames * frame, 0);
    const double begin = cpuSeconds();
    for (std::size_t i = 0; i < frames; ++i) {
        canceller(&microphone[i * frame], &reference[i * frame], &out[i * frame]);
    }
    const double used = cpuSeconds() - begin;
    return used / (static_cast<double>(frames * frame) / rate);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: echo_cancellers MIC.wav REF.wav OUT-RECORDER.wav "
                             "OUT-WEBRTC.wav OUT-SPEEX.wav\n");
        return 2;
    }
    const std::vector<std::int16_t> microphone = readWav(argv[1]);
    const std::vector<std::int16_t> reference = readWav(argv[2]);
    std::vector<std::int16_t> out;

    struct Collected final : vintrel::TimelineOutput {
        std::vector<std::int16_t>* file;
        void silence(std::int64_t frames) override { file->insert(file->end(), frames, 0); }
        void samples(std::span<const std::int16_t> samples) override {
            file->insert(file->end(), samples.begin(), samples.end());
        }
    };
    const std::size_t length = std::min(microphone.size(), reference.size());
    // The removal as the recorder runs it, with the engine given.
    const auto removal = [&](vintrel::EchoCanceller::Engine engine, const char* path) {
        out.clear();
        Collected collected;
        collected.file = &out;
        constexpr std::uint64_t zero = 1'000'000'000;
        const double begin = cpuSeconds();
        {
            vintrel::EchoRemoval removal(zero, collected, engine);
            constexpr std::size_t piece = rate / 10;
            const vintrel::AudioFormat format = vintrel::outputFormat();
            for (std::size_t at = 0; at + piece <= length; at += piece) {
                const auto buffer = vintrel::PcmBuffer::make(format, piece);
                std::copy_n(&reference[at], piece, buffer->samples<std::int16_t>());
                buffer->setFrameLength(piece);
                removal.reference(*buffer, zero + at * 1'000'000'000ULL / rate);
                removal.samples(std::span(&microphone[at], piece));
            }
            removal.endOfInput();
        }
        const double cost = (cpuSeconds() - begin) / (static_cast<double>(length) / rate);
        writeWav(path, out);
        return cost;
    };
    const double recorderCost = removal(vintrel::EchoCanceller::Engine::filter, argv[3]);
    const double webrtcCost = removal(vintrel::EchoCanceller::Engine::webrtc, argv[4]);

    SpeexEchoState* echo = speex_echo_state_init(frame, speexTaps);
    int sampleRate = rate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &sampleRate);
    SpeexPreprocessState* preprocess = speex_preprocess_state_init(frame, rate);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    // Echo removal only, as the recorder's canceller is set up.
    int off = 0;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    const double speexCost =
        run(microphone, reference, out,
            [&](const std::int16_t* mic, const std::int16_t* ref, std::int16_t* cleaned) {
                speex_echo_cancellation(echo, mic, ref, cleaned);
                speex_preprocess_run(preprocess, cleaned);
            });
    writeWav(argv[5], out);
    speex_preprocess_state_destroy(preprocess);
    speex_echo_state_destroy(echo);

    std::printf("recorder %.5f\nwebrtc %.5f\nspeex %.5f\n", recorderCost, webrtcCost, speexCost);
    return 0;
}
