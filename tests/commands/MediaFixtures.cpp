// SPDX-License-Identifier: Apache-2.0
#include "MediaFixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <sstream>
#include <unistd.h>

namespace vintrel::testing {

// PATH is searched from left to right and the first executable match wins. With PATH unset,
// /usr/bin and /bin are tried. Empty PATH elements are skipped, not read as the current directory.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

bool makeMedia(const std::vector<std::string>& arguments, const std::string& output) {
    // Looked up once per process, so a later change to PATH goes unnoticed. When ffmpeg was not
    // found, each call returns false, which the tests take as their cue to skip.
    static const std::string ffmpeg = findProgram("ffmpeg");
    if (ffmpeg.empty()) return false;
    // With -nostdin ffmpeg never waits for the terminal, and -y replaces an existing output
    // without asking. ffmpeg applies options to the file named after them, so the output must come
    // last and `arguments` must end with the options meant for it.
    std::vector<std::string> all{"-nostdin", "-v", "error", "-y"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(output);
    const test::RunResult result = test::runProgram(ffmpeg, all);
    return result.exitStatus == 0 && access(output.c_str(), R_OK) == 0;
}

std::vector<std::string> tone(int rate, const std::string& layout, double seconds) {
    return {"-f", "lavfi", "-i",
            "aevalsrc=0.5*sin(2*PI*1000*t):s=" + std::to_string(rate) + ":c=" + layout +
                ":d=" + std::to_string(seconds)};
}

// The n option of aevalsrc sets how many samples one filter frame holds. The whole signal
// therefore fits in a single filter frame, and stopping after that one gives an exact length with
// no duration to round.
std::vector<std::string> toneFrames(int rate, const std::string& layout, int frames) {
    return {"-f",
            "lavfi",
            "-i",
            "aevalsrc=0.5*sin(2*PI*1000*t):s=" + std::to_string(rate) + ":c=" + layout +
                ":n=" + std::to_string(frames),
            "-frames:a",
            "1"};
}

bool makeDamagedMedia(const std::string& output) {
    std::vector<std::string> arguments = tone(16000, "mono", 4);
    // The index goes first, so that only audio lies after the middle.
    arguments.insert(arguments.end(),
                     {"-c:a", "aac", "-b:a", "32k", "-movflags", "+faststart", "-f", "mp4"});
    if (!makeMedia(arguments, output)) return false;
    const auto size = static_cast<std::streamoff>(std::filesystem::file_size(output));
    // Subtracting the half, rather than halving twice, covers odd sizes too: of 101 bytes, 51 are
    // overwritten from offset 50.
    return overwrite(output, size / 2, size - size / 2, Damage::constant);
}

bool overwrite(const std::string& path, std::streamoff offset, std::streamoff count,
               Damage damage) {
    // Opening for both reading and writing keeps the existing contents and fails on a missing file
    // instead of creating one.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return false;
    std::string bytes(static_cast<std::size_t>(count), '\xff');
    if (damage == Damage::random) {
        // The C++ standard fixes the sequence of mt19937 for a given seed, so the junk is the same
        // on every platform and each run.
        std::mt19937 generator(12);
        for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    }
    file.seekp(offset);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// A sine rises through zero once per period, so crossings per sample times the rate gives its
// frequency. Of 16000 samples at 16000 Hz the middle 8000 are read; 500 crossings there make 500 *
// 16000 / 8000 = 1000 Hz, in steps of 2 Hz. The level is in 16-bit units, so a sine of amplitude
// 0.5 reads about 11585. Leaving out the outer quarters keeps start and end effects out of both
// figures.
ToneReading readTone(std::span<const std::int16_t> samples, double rate) {
    const std::span<const std::int16_t> middle =
        samples.subspan(samples.size() / 4, samples.size() / 2);
    // Inputs of up to three samples end here and read as zero, which also keeps the divisions
    // below from dividing by zero.
    if (middle.size() < 2) return {};
    double sum = 0;
    int crossings = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        sum += static_cast<double>(middle[i]) * middle[i];
        if (i > 0 && middle[i - 1] < 0 && middle[i] >= 0) ++crossings;
    }
    return {crossings * rate / static_cast<double>(middle.size()),
            std::sqrt(sum / static_cast<double>(middle.size()))};
}

namespace {

// A windowed-sinc low-pass filter (Blackman window, 255 taps: some 75 dB
// down a few hundred hertz above the cutoff), applied with the signal taken
// as zero outside its ends.
std::vector<double> lowPass(std::span<const std::int16_t> samples, double rate, double cutoff) {
    constexpr int taps = 255;
    constexpr int half = taps / 2;
    const double pi = std::numbers::pi;
    const double f = cutoff / rate;
    std::vector<double> kernel(taps);
    for (int i = 0; i < taps; ++i) {
        const int n = i - half;
        // The sinc formula would divide zero by zero at the centre tap, so its limit, 2 * f, is
        // used there. The kernel is not normalised; compareBelow filters both signals with the
        // same one, and a common gain cancels out in its ratio.
        const double ideal = n == 0 ? 2 * f : std::sin(2 * pi * f * n) / (pi * n);
        const double window = 0.42 - 0.5 * std::cos(2 * pi * i / (taps - 1)) +
                              0.08 * std::cos(4 * pi * i / (taps - 1));
        kernel[static_cast<std::size_t>(i)] = ideal * window;
    }
    const auto size = static_cast<std::ptrdiff_t>(samples.size());
    std::vector<double> filtered(samples.size());
    for (std::ptrdiff_t i = 0; i < size; ++i) {
        double sum = 0;
        // These bounds keep i + k - half inside the signal. At i = 0 the sum starts at tap 127,
        // which meets sample 0; at the last sample it stops after tap 127. Centring on `half` also
        // means that filtering adds no delay.
        const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, half - i);
        const std::ptrdiff_t last = std::min<std::ptrdiff_t>(taps, size - i + half);
        for (std::ptrdiff_t k = first; k < last; ++k) {
            sum += kernel[static_cast<std::size_t>(k)] *
                   samples[static_cast<std::size_t>(i + k - half)];
        }
        filtered[static_cast<std::size_t>(i)] = sum;
    }
    return filtered;
}

} // namespace

// Sample i + lag of `ours` is held against sample i of `reference`. Samples that `ours` lacks
// count as zero, so a signal that is too short is charged for the missing part, while extra
// samples past the reference's end cost nothing. The work grows with the lag range times the
// reference's length.
Agreement compareBelow(std::span<const std::int16_t> ours, std::span<const std::int16_t> reference,
                       double rate, double cutoff, int longestLag) {
    const std::vector<double> a = lowPass(ours, rate, cutoff);
    const std::vector<double> b = lowPass(reference, rate, cutoff);
    const auto at = [&a](std::ptrdiff_t i) {
        return i >= 0 && i < static_cast<std::ptrdiff_t>(a.size()) ? a[static_cast<std::size_t>(i)]
                                                                   : 0.0;
    };
    // The error's energy at a lag; the best lag is the one that leaves least.
    const auto error = [&](int lag) {
        double sum = 0;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double difference = at(static_cast<std::ptrdiff_t>(i) + lag) - b[i];
            sum += difference * difference;
        }
        return sum;
    };
    Agreement agreement;
    // Starting from lag 0 and accepting only a strictly smaller error means that a tie with no
    // shift, as between two silent signals, reports lag 0.
    double least = error(0);
    for (int lag = -longestLag; lag <= longestLag; ++lag) {
        if (const double e = error(lag); e < least) {
            least = e;
            agreement.lag = lag;
        }
    }
    double signal = 0;
    for (const double sample : b) signal += sample * sample;
    // An exact match would divide by zero, so 200 dB stands for it, and for an empty reference
    // too. Otherwise an error with a hundredth of the signal's energy gives 20 dB.
    agreement.snr = least > 0 ? 10 * std::log10(signal / least) : 200;
    return agreement;
}

std::vector<std::int16_t> rawSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Rounding down drops an odd last byte. A file that cannot be opened gives no samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through uint8_t stops a negative char from spreading its sign into the high byte:
        // 0x80 then 0xff gives 0xff80, which is -128.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

std::map<std::string, std::string> probe(const std::string& path) {
    static const std::string ffprobe = findProgram("ffprobe");
    std::map<std::string, std::string> answers;
    if (ffprobe.empty()) return answers;
    // Without section wrappers the stream and format answers fall into one flat map, where a
    // repeated key keeps its last value. Duration is therefore asked of the format only, and files
    // with several streams would mix their answers.
    const test::RunResult result = test::runProgram(
        ffprobe,
        {"-v", "error", "-show_entries",
         "format=format_name,duration:format_tags=major_brand:stream=codec_type,codec_name,"
         "profile,sample_rate,channels,bit_rate",
         "-of", "default=noprint_wrappers=1", path});
    std::stringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) answers[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return answers;
}

// bash hands the first argument after the script over as $0 and the rest as "$@", so the
// recorder's path and arguments need no quoting of their own. bash counts `ulimit -f` in units of
// 1024 bytes, where some other shells use 512. If the limit cannot be set, the && keeps the
// recorder from running without it.
test::RunResult runWithFileSizeLimit(int kilobytes, const std::vector<std::string>& arguments) {
    // An ignored SIGXFSZ stays ignored across exec, so the recorder sees the
    // failed write instead of being killed by it.
    std::vector<std::string> all{
        "-c", "trap '' XFSZ; ulimit -f " + std::to_string(kilobytes) + " && exec \"$0\" \"$@\"",
        test::recorderPath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return test::runProgram("/bin/bash", all);
}

} // namespace vintrel::testing
