// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <ios>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "Subprocess.hpp"

namespace vintrel::testing {

// Full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);

// Runs ffmpeg quietly with `arguments` followed by `output`; true when the
// file was made.
bool makeMedia(const std::vector<std::string>& arguments, const std::string& output);

// ffmpeg input arguments for a 1 kHz sine of amplitude 0.5 on every channel
// of `layout` ("mono", "stereo", "7.1", ...).
std::vector<std::string> tone(int rate, const std::string& layout, double seconds);
// The same, exactly `frames` frames long (add "-frames:a", "1").
std::vector<std::string> toneFrames(int rate, const std::string& layout, int frames);

// A 4-second AAC file in an MPEG-4 container whose second half is
// overwritten with junk: it opens and decodes at first, then nothing
// decodable follows, so reading it fails.
bool makeDamagedMedia(const std::string& output);

// Overwrites `count` bytes of the file from `offset` with 0xff bytes or with
// (always the same) random ones.
enum class Damage { constant, random };
bool overwrite(const std::string& path, std::streamoff offset, std::streamoff count, Damage damage);

// Frequency (from rising zero crossings) and RMS level of the middle half.
struct ToneReading {
    double frequency = 0;
    double rms = 0;
};
ToneReading readTone(std::span<const std::int16_t> samples, double rate);

// How closely `ours` follows `reference`, two signals at `rate`: the shift
// that lines them up best (ours later by `lag` samples, searched within
// `longestLag` either way), and the signal-to-noise ratio in dB of `ours`
// against `reference` below `cutoff` Hz once lined up, over the reference's
// whole length.
struct Agreement {
    int lag = 0;
    double snr = 0;
};
Agreement compareBelow(std::span<const std::int16_t> ours, std::span<const std::int16_t> reference,
                       double rate, double cutoff, int longestLag);

// The samples of a headerless file of 16-bit little-endian samples.
std::vector<std::int16_t> rawSamples(const std::string& path);

// ffprobe's answers about a file, as key=value (tags as "TAG:name").
std::map<std::string, std::string> probe(const std::string& path);

// Runs the recorder with a file-size limit of `kilobytes` (writes beyond it
// fail with EFBIG rather than killing the process).
test::RunResult runWithFileSizeLimit(int kilobytes, const std::vector<std::string>& arguments);

} // namespace vintrel::testing
