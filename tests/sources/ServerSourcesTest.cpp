// SPDX-License-Identifier: Apache-2.0
// The sources against a real, private PulseAudio server (one per test):
// real streams, real timing, device changes and server loss made on demand
// with the server's own command-line clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pulse/pulseaudio.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "PrivateServer.hpp"
#include "SourceTesting.hpp"
#include "Subprocess.hpp"
#include "audio/WavWriter.hpp"
#include "common/EventStream.hpp"
#include "common/HostClock.hpp"
#include "record/Track.hpp"
#include "sources/ComputerAudio.hpp"
#include "sources/Microphone.hpp"

namespace vintrel {
namespace {

using namespace std::chrono_literals;
constexpr double rate = 16000;

void pause(std::chrono::milliseconds length) { std::this_thread::sleep_for(length); }

// A 16 kHz mono sound file: silence, then a sine of `frequency` at
// `amplitude` (full scale 1) for `seconds`, then silence.
void writeTone(const std::string& path, double frequency, double amplitude, double seconds,
               double leadIn = 0.05) {
    WavWriter writer(path);
    writer.writeSilence(static_cast<std::int64_t>(leadIn * rate));
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / rate)));
    }
    writer.write(samples.data(), static_cast<std::int64_t>(samples.size()));
    writer.writeSilence(static_cast<std::int64_t>(0.05 * rate));
    writer.close();
}

// Clicks: a 4 ms burst of full-scale square wave every `every` seconds.
void writeClicks(const std::string& path, int count, double every) {
    WavWriter writer(path);
    for (int click = 0; click < count; ++click) {
        writer.writeSilence(static_cast<std::int64_t>((every - 0.004) * rate));
        std::vector<std::int16_t> burst(static_cast<std::size_t>(0.004 * rate));
        for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = (i / 4) % 2 ? -30000 : 30000;
        writer.write(burst.data(), static_cast<std::int64_t>(burst.size()));
    }
    writer.writeSilence(static_cast<std::int64_t>(0.2 * rate));
    writer.close();
}

// The samples of a WAV file the track wrote, as floats of full scale 1.
std::vector<float> readSamples(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto data = bytes.find("data");
    std::vector<float> samples;
    if (data == std::string::npos) return samples;
    for (std::size_t at = data + 8; at + 1 < bytes.size(); at += 2) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + at, 2);
        samples.push_back(sample / 32768.0f);
    }
    return samples;
}

// Where a signal is louder than `threshold`: first and one past last sample.
std::pair<std::size_t, std::size_t> loudPart(const std::vector<float>& samples, float threshold) {
    std::size_t first = samples.size(), last = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) {
            first = std::min(first, i);
            last = i + 1;
        }
    }
    return {first, std::max(first, last)};
}

// The amplitude of the sine of `frequency` in samples [from, to).
double amplitudeAt(const std::vector<float>& samples, double frequency, std::size_t from,
                   std::size_t to) {
    std::complex<double> sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * std::polar(1.0, -2 * M_PI * frequency * i / rate);
    }
    return to > from ? 2 * std::abs(sum) / static_cast<double>(to - from) : 0;
}

// Amplitudes at `frequency` of the 50 ms windows that hold sound.
std::vector<double> toneWindows(const std::vector<float>& samples, double frequency) {
    std::vector<double> amplitudes;
    constexpr std::size_t window = 800;
    for (std::size_t from = 0; from + window <= samples.size(); from += window) {
        double sum = 0;
        for (std::size_t i = from; i < from + window; ++i) sum += samples[i] * samples[i];
        if (std::sqrt(sum / window) < 0.02) continue;
        amplitudes.push_back(amplitudeAt(samples, frequency, from, from + window));
    }
    return amplitudes;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Sample positions where a click begins: a sharp rise after a quiet spell.
std::vector<double> clickTimes(const std::vector<float>& samples) {
    std::vector<double> times;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.3f) {
            if (quiet > 1600) times.push_back(static_cast<double>(i) / rate);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return times;
}

// Band noise made of `count` sines `step` Hz apart from `first` Hz, at
// random phases, `rms` loud in all, for `seconds`.
struct Band {
    double first = 0;
    double step = 0;
    int count = 0;
    double rms = 0.08;
    double amplitude() const { return rms * std::sqrt(2.0 / count); }
    double frequency(int component) const { return first + step * component; }
};

void writeBand(const std::string& path, const Band& band, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    std::vector<double> phases(static_cast<std::size_t>(band.count));
    for (double& value : phases) value = phase(random);
    WavWriter writer(path);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double sum = 0;
        for (int k = 0; k < band.count; ++k) {
            sum += std::sin(2 * M_PI * band.frequency(k) * static_cast<double>(i) / rate +
                            phases[static_cast<std::size_t>(k)]);
        }
        samples[i] = static_cast<std::int16_t>(std::lround(band.amplitude() * 32767 * sum));
    }
    writer.write(samples.data(), static_cast<std::int64_t>(samples.size()));
    writer.close();
}

// How loud a band is in samples [from, to), against how loud it was played
// (1: once), its components measured through a Hann window.
double bandLevel(const std::vector<float>& samples, const Band& band, std::size_t from,
                 std::size_t to) {
    if (to > samples.size()) to = samples.size();
    if (to <= from) return 0;
    const double length = static_cast<double>(to - from);
    double power = 0;
    for (int k = 0; k < band.count; ++k) {
        std::complex<double> sum = 0;
        for (std::size_t i = from; i < to; ++i) {
            const double hann =
                0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i - from) / length);
            sum += hann * static_cast<double>(samples[i]) *
                   std::polar(1.0, -2 * M_PI * band.frequency(k) * static_cast<double>(i) / rate);
        }
        const double amplitude = 4 * std::abs(sum) / length;
        power += amplitude * amplitude;
    }
    return std::sqrt(power / band.count) / band.amplitude();
}

std::vector<float> readRawFloats(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

double decibels(double level) { return 20 * std::log10(std::max(level, 1e-9)); }

// The longest run of 10 ms windows in [from, to) where a band (of
// components a multiple of 100 Hz apart, so that they part cleanly in such
// a window) is under a third of its level: its length and where it began,
// in seconds from `from`.
struct Hole {
    double milliseconds = 0;
    double at = 0;
};

Hole longestHole(const std::vector<float>& samples, const Band& band, std::size_t from,
                 std::size_t to) {
    constexpr std::size_t window = 160;
    Hole longest;
    int current = 0;
    for (std::size_t at = from; at + window <= std::min(to, samples.size()); at += window) {
        double power = 0;
        for (int k = 0; k < band.count; ++k) {
            const double amplitude =
                amplitudeAt(samples, band.frequency(k), at, at + window) / band.amplitude();
            power += amplitude * amplitude;
        }
        current = std::sqrt(power / band.count) < 1.0 / 3 ? current + 1 : 0;
        if (current * 10.0 > longest.milliseconds) {
            longest.milliseconds = current * 10.0;
            longest.at = static_cast<double>(at + window - current * window - from) / rate;
        }
    }
    return longest;
}

// Each band's level in [from, to) over the tenths of a second in which the
// capture dropped nothing of the first `present` bands: a drop-out (the
// graph missing cycles on a busy machine) is judged as a hole, and the
// click at its edges must not pass for another program's sound, while a
// stream heard twice is louder wherever it is heard.
struct Heard {
    std::vector<double> levels; // one per band
    int tenths = 0;             // judged
    int dropped = 0;            // left out for a drop-out
};

Heard heardLevels(const std::vector<float>& samples, const std::vector<Band>& bands,
                  std::size_t present, std::size_t from, std::size_t to) {
    constexpr std::size_t tenth = 1600;
    Heard heard;
    std::vector<double> power(bands.size());
    for (std::size_t at = from; at + tenth <= std::min(to, samples.size()); at += tenth) {
        bool whole = true;
        for (std::size_t b = 0; b < present; ++b)
            whole = whole && longestHole(samples, bands[b], at, at + tenth).milliseconds == 0;
        if (!whole) {
            ++heard.dropped;
            continue;
        }
        ++heard.tenths;
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const double level = bandLevel(samples, bands[b], at, at + tenth);
            power[b] += level * level;
        }
    }
    for (const double sum : power)
        heard.levels.push_back(heard.tenths ? std::sqrt(sum / heard.tenths) : 0);
    return heard;
}

// A player in this process, playing a sine through libpulse, that can claim
// another process as its own while it plays (a stream whose process the
// server learns only later) and pause, as a media player does.
class LatePlayer {
public:
    LatePlayer(const std::string& address, double frequency) : frequency_(frequency) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "late player");
        pa_context_set_state_callback(context_, signal, loop_);
        pa_context_connect(context_, address.c_str(), PA_CONTEXT_NOFLAGS, nullptr);
        while (pa_context_get_state(context_) != PA_CONTEXT_READY &&
               PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
            pa_threaded_mainloop_wait(loop_);
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        stream_ = pa_stream_new(context_, "late player", &spec, nullptr);
        pa_stream_set_state_callback(stream_, streamSignal, loop_);
        pa_stream_set_write_callback(stream_, write, this);
        pa_stream_connect_playback(stream_, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr);
        while (pa_stream_get_state(stream_) == PA_STREAM_CREATING) pa_threaded_mainloop_wait(loop_);
        ready_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
        pa_threaded_mainloop_unlock(loop_);
    }
    ~LatePlayer() {
        pa_threaded_mainloop_stop(loop_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    LatePlayer(const LatePlayer&) = delete;
    LatePlayer& operator=(const LatePlayer&) = delete;

    bool ready() const { return ready_; }
    void claim(pid_t process) {
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_setf(properties, PA_PROP_APPLICATION_PROCESS_ID, "%d",
                         static_cast<int>(process));
        if (pa_operation* operation = pa_stream_proplist_update(stream_, PA_UPDATE_REPLACE,
                                                                properties, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        pa_proplist_free(properties);
        pa_threaded_mainloop_unlock(loop_);
    }
    void pause(bool paused) {
        pa_threaded_mainloop_lock(loop_);
        if (pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void streamSignal(pa_stream*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void write(pa_stream* stream, std::size_t bytes, void* data) {
        auto* self = static_cast<LatePlayer*>(data);
        std::vector<float> samples(bytes / sizeof(float));
        for (float& sample : samples) {
            sample =
                static_cast<float>(0.3 * std::sin(2 * M_PI * self->frequency_ *
                                                  static_cast<double>(self->played_++) / 48000));
        }
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE);
    }

    double frequency_;
    std::uint64_t played_ = 0;
    bool ready_ = false;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

class ServerSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "the private sound server did not start";
        server.useInThisProcess();
        baseline = streamCount();
    }
    void TearDown() override {
        for (pid_t player : players) {
            kill(player, SIGKILL);
            waitpid(player, nullptr, 0);
        }
    }

    // A command-line client of the server, not waited for.
    pid_t spawn(const std::vector<std::string>& command) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("PULSE_SERVER", server.address().c_str(), 1);
            freopen("/dev/null", "r", stdin);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            std::vector<char*> arguments;
            for (const auto& argument : command)
                arguments.push_back(const_cast<char*>(argument.c_str()));
            arguments.push_back(nullptr);
            execvp(arguments[0], arguments.data());
            _exit(127);
        }
        players.push_back(pid);
        return pid;
    }
    std::string ask(const std::vector<std::string>& arguments) {
        return test::runProgram("/usr/bin/pactl", arguments, "", 10s, {server.environment()}).out;
    }
    int streamCount() {
        const std::string list = ask({"list", "short", "sink-inputs"});
        return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
    }
    // Waits until `count` more playback streams than the server started
    // with (its silent keepers, on PulseAudio) exist.
    bool waitForStreams(int count) {
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (streamCount() >= baseline + count) return true;
            pause(10ms);
        }
        return false;
    }

    std::shared_ptr<Track> makeTrack(const std::string& name) {
        return std::make_shared<Track>(folder.file(name + ".wav"), zero, name);
    }
    std::shared_ptr<Microphone> startMicrophone(const std::shared_ptr<Track>& track) {
        auto microphone =
            std::make_shared<Microphone>(track, emitError, test::executorOf(main), soundServer());
        test::startOn(main, *microphone);
        return microphone;
    }
    void stopMicrophone(Microphone& microphone) {
        main.sync([&] { microphone.stop(hostTime()); });
    }
    std::vector<float> finish(const std::shared_ptr<Track>& track, const std::string& name) {
        track->finish(track->frames());
        return readSamples(folder.file(name + ".wav"));
    }

    test::PrivateServer server;
    test::TempFolder folder;
    SerialQueue main{"test.main"};
    std::uint64_t zero = hostTime();
    std::vector<pid_t> players;
    int baseline = 0;
};

TEST_F(ServerSourcesTest, AToneIntoTheMicrophoneArrivesAtItsFrequency) {
    writeTone(folder.file("tone.wav"), 660, 0.5, 1.0);
    auto track = makeTrack("microphone");
    auto microphone = startMicrophone(track);
    ASSERT_EQ(test::runProgram("/usr/bin/paplay", {"--device=micfeed", folder.file("tone.wav")}, "",
                               10s, {server.environment()})
                  .exitStatus,
              0);
    pause(300ms);
    stopMicrophone(*microphone);
    const auto samples = finish(track, "microphone");
    const auto [from, to] = loudPart(samples, 0.1f);
    ASSERT_GT(to - from, 0.8 * rate) << "the tone did not arrive whole";
    const std::size_t inner = 1600;
    EXPECT_NEAR(amplitudeAt(samples, 660, from + inner, to - inner), 0.5, 0.05);
    EXPECT_LT(amplitudeAt(samples, 600, from + inner, to - inner), 0.02);
    EXPECT_LT(amplitudeAt(samples, 720, from + inner, to - inner), 0.02);
}

TEST_F(ServerSourcesTest, ANewDefaultSourceRestartsTheMicrophoneOnIt) {
    // The second microphone hears the speakers, an output the server set up
    // at its start: a new output would need its own clock restarted, which
    // PipeWire answers by going silent for good.
    ASSERT_FALSE(
        ask({"load-module", "module-remap-source", "master=speakers.monitor", "source_name=mic2"})
            .empty());
    writeTone(folder.file("old.wav"), 500, 0.5, 0.8);
    writeTone(folder.file("new.wav"), 800, 0.5, 0.8);
    auto track = makeTrack("microphone");
    test::CapturedOutput output;
    auto microphone = startMicrophone(track);
    ask({"set-default-source", "mic2"});
    pause(300ms);
    // Only the new microphone is heard now.
    spawn({"paplay", "--device=micfeed", folder.file("old.wav")});
    test::runProgram("/usr/bin/paplay", {"--device=speakers", folder.file("new.wav")}, "", 10s,
                     {server.environment()});
    pause(300ms);
    stopMicrophone(*microphone);
    const auto samples = finish(track, "microphone");
    const auto heard = toneWindows(samples, 800);
    ASSERT_GE(heard.size(), 14u) << "the tone did not arrive whole";
    EXPECT_NEAR(median(heard), 0.5, 0.05);
    EXPECT_LT(largest(toneWindows(samples, 500)), 0.03);
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ServerSourcesTest, RemovingTheOnlyMicrophoneGivesOneErrorLine) {
    auto track = makeTrack("microphone");
    test::CapturedOutput output;
    auto microphone = startMicrophone(track);
    std::string module;
    std::ifstream(server.folder() + "/microphone-module") >> module;
    ASSERT_FALSE(module.empty());
    ask({"unload-module", module});
    // The server now falls back to a monitor, which is no microphone.
    pause(700ms);
    ask({"set-default-source", "speakers.monitor"});
    pause(300ms);
    stopMicrophone(*microphone);
    main.sync([] {});
    EXPECT_EQ(output.lines(), std::vector<std::string>{test::errorLine(
                                  "the microphone stopped after the audio devices changed: "
                                  "there is no microphone to record from")});
}

TEST_F(ServerSourcesTest, TheComputerHearsThePlayersButNotTheExcludedProcessTree) {
    writeTone(folder.file("heard.wav"), 440, 0.3, 2.0);
    writeTone(folder.file("excluded.wav"), 1000, 0.3, 2.5);
    // A shell whose children play: one before recording starts, one after.
    const pid_t shell = spawn({"/bin/sh", "-c",
                               "paplay " + folder.file("excluded.wav") + " & sleep 0.8; paplay " +
                                   folder.file("excluded.wav") + "; wait"});
    ASSERT_TRUE(waitForStreams(1));
    auto track = makeTrack("computer");
    test::CapturedOutput output;
    auto source = std::make_shared<ComputerAudio>(track, shell, emitError, test::executorOf(main),
                                                  soundServer());
    test::startOn(main, *source);
    test::runProgram("/usr/bin/paplay", {folder.file("heard.wav")}, "", 10s,
                     {server.environment()});
    pause(300ms);
    main.sync([&] { source->stop(hostTime()); });
    const auto samples = finish(track, "computer");
    const auto heard = toneWindows(samples, 440);
    ASSERT_GE(heard.size(), 30u) << "the player was not heard";
    EXPECT_NEAR(median(heard), 0.3, 0.03);
    EXPECT_LT(largest(toneWindows(samples, 1000)), 0.03);
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ServerSourcesTest, AStreamFoundLaterToBeExcludedIsDroppedAloneWithoutAHole) {
    writeTone(folder.file("heard.wav"), 440, 0.3, 3.0);
    const pid_t excluded = spawn({"/bin/sleep", "30"});
    auto track = makeTrack("computer");
    test::CapturedOutput output;
    auto source = std::make_shared<ComputerAudio>(track, excluded, emitError,
                                                  test::executorOf(main), soundServer());
    test::startOn(main, *source);
    spawn({"paplay", folder.file("heard.wav")});
    LatePlayer late(server.address(), 1000);
    ASSERT_TRUE(late.ready());
    pause(1200ms);
    late.claim(excluded);
    pause(2000ms);
    main.sync([&] { source->stop(hostTime()); });
    const auto samples = finish(track, "computer");
    const auto [from, to] = loudPart(samples, 0.1f);
    ASSERT_GT(to - from, 2.5 * rate) << "the player was not heard";
    // Heard while it was nobody's, gone once it turned out to be the
    // excluded process's.
    const auto second = static_cast<std::size_t>(rate);
    EXPECT_GT(amplitudeAt(samples, 1000, from + second / 4, from + second), 0.15);
    EXPECT_LT(amplitudeAt(samples, 1000, to - second, to), 0.01);
    // The other player never drops out meanwhile.
    constexpr std::size_t window = 160; // 10 ms
    for (std::size_t at = from; at + window <= to; at += window) {
        double sum = 0;
        for (std::size_t i = at; i < at + window; ++i) sum += samples[i] * samples[i];
        ASSERT_GT(std::sqrt(sum / window), 0.1)
            << "a hole at " << static_cast<double>(at - from) / rate << " s";
    }
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ServerSourcesTest, APlayerThatPausesIsHeardAgainWhenItResumes) {
    auto track = makeTrack("computer");
    test::CapturedOutput output;
    auto source = std::make_shared<ComputerAudio>(track, std::nullopt, emitError,
                                                  test::executorOf(main), soundServer());
    test::startOn(main, *source);
    LatePlayer player(server.address(), 1000);
    ASSERT_TRUE(player.ready());
    pause(1000ms);
    player.pause(true);
    const std::uint64_t paused = hostTime();
    pause(1500ms);
    player.pause(false);
    const std::uint64_t resumed = hostTime();
    pause(1000ms);
    main.sync([&] { source->stop(hostTime()); });
    const auto samples = finish(track, "computer");
    const auto at = [&](std::uint64_t time, double seconds) {
        return static_cast<std::size_t>((static_cast<double>(time - zero) / 1e9 + seconds) * rate);
    };
    ASSERT_GT(samples.size(), at(resumed, 0.8));
    EXPECT_GT(amplitudeAt(samples, 1000, at(paused, -0.6), at(paused, -0.1)), 0.15);
    // Silent while paused, and the sound after the pause where it was
    // played, not where the stream's count of frames would put it.
    EXPECT_LT(amplitudeAt(samples, 1000, at(paused, 0.3), at(resumed, -0.1)), 0.01);
    EXPECT_GT(amplitudeAt(samples, 1000, at(resumed, 0.3), at(resumed, 0.8)), 0.15);
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ServerSourcesTest, AStreamMovedToAnotherOutputIsStillHeard) {
    writeTone(folder.file("moved.wav"), 440, 0.3, 2.0);
    auto track = makeTrack("computer");
    test::CapturedOutput output;
    auto source = std::make_shared<ComputerAudio>(track, std::nullopt, emitError,
                                                  test::executorOf(main), soundServer());
    test::startOn(main, *source);
    spawn({"paplay", folder.file("moved.wav")});
    ASSERT_TRUE(waitForStreams(1));
    pause(700ms);
    // The player's stream is the newest one.
    std::uint64_t newest = 0;
    std::istringstream streams(ask({"list", "short", "sink-inputs"}));
    for (std::string line; std::getline(streams, line);) {
        newest = std::max<std::uint64_t>(newest, std::stoull(line.substr(0, line.find('\t'))));
    }
    ask({"move-sink-input", std::to_string(newest), "micfeed"});
    pause(1800ms);
    main.sync([&] { source->stop(hostTime()); });
    const auto samples = finish(track, "computer");
    // Following the stream to its new output costs a moment of sound.
    const auto heard = toneWindows(samples, 440);
    ASSERT_GE(heard.size(), 30u) << "the player was not heard";
    EXPECT_NEAR(median(heard), 0.3, 0.03);
    const auto [from, to] = loudPart(samples, 0.1f);
    EXPECT_GT(to - from, 1.8 * rate) << "the end of the tone, after the move, is missing";
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_F(ServerSourcesTest, ClicksHeardByBothSourcesLandTogetherOnTheTimeline) {
    // A player on micfeed: the microphone hears it through the server's
    // source, the computer capture through its own monitor of the stream
    // or, with a second program already playing there, through micfeed's
    // monitor whole (on PulseAudio), so both hear each click at the same
    // instant.
    writeClicks(folder.file("clicks.wav"), 5, 0.5);
    writeTone(folder.file("silence.wav"), 440, 0, 30);
    for (const bool companion : {false, true}) {
        const std::string name = companion ? "a second program there" : "alone";
        SCOPED_TRACE(name);
        const pid_t quiet =
            companion ? spawn({"paplay", "--device=micfeed", folder.file("silence.wav")}) : 0;
        if (companion) {
            ASSERT_TRUE(waitForStreams(1));
        }
        const std::string suffix = companion ? "-whole" : "";
        auto microphoneTrack = makeTrack("microphone" + suffix);
        auto computerTrack = makeTrack("computer" + suffix);
        auto microphone = startMicrophone(microphoneTrack);
        auto computer = std::make_shared<ComputerAudio>(computerTrack, std::nullopt, emitError,
                                                        test::executorOf(main), soundServer());
        test::startOn(main, *computer);
        test::runProgram("/usr/bin/paplay", {"--device=micfeed", folder.file("clicks.wav")}, "",
                         10s, {server.environment()});
        pause(300ms);
        stopMicrophone(*microphone);
        main.sync([&] { computer->stop(hostTime()); });
        if (quiet) kill(quiet, SIGTERM);
        const auto heardByMicrophone = clickTimes(finish(microphoneTrack, "microphone" + suffix));
        const auto heardByComputer = clickTimes(finish(computerTrack, "computer" + suffix));
        ASSERT_EQ(heardByMicrophone.size(), 5u);
        ASSERT_EQ(heardByComputer.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            const double apart = (heardByComputer[i] - heardByMicrophone[i]) * 1000;
            std::printf("%s, click %zu: computer - microphone = %+.1f ms\n", name.c_str(), i,
                        apart);
            EXPECT_LT(std::fabs(apart), 20.0) << "click " << i;
        }
        // Before the next case's player is forked.
        std::fflush(stdout);
    }
}

TEST_F(ServerSourcesTest, LosingTheServerGivesEachSourceOneErrorLine) {
    auto microphoneTrack = makeTrack("microphone");
    auto computerTrack = makeTrack("computer");
    test::CapturedOutput output;
    auto microphone = startMicrophone(microphoneTrack);
    auto computer = std::make_shared<ComputerAudio>(computerTrack, getpid(), emitError,
                                                    test::executorOf(main), soundServer());
    test::startOn(main, *computer);
    pause(300ms);
    server.stop();
    pause(1000ms);
    main.sync([] {});
    stopMicrophone(*microphone);
    main.sync([&] { computer->stop(hostTime()); });
    auto lines = output.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         test::errorLine("the computer's audio stopped and could not be started "
                                         "again: the connection to the sound server was lost "
                                         "(Connection terminated)"),
                         test::errorLine("the microphone stopped after the audio devices "
                                         "changed: the connection to the sound server was lost "
                                         "(Connection terminated)")}));
}

// An output that passes its sound on to another: the server modules that
// make it, each loaded with these arguments, and played into as "relay".
struct Relay {
    const char* name;
    std::vector<std::vector<std::string>> modules;
    // A new null output on PulseAudio renders in blocks as long as its
    // players ask, the first two seconds at once (scripts/pulse-server): it
    // gets a silent low-latency player and its clock restarted, as the
    // rig's own outputs.
    bool restartClock = false;
};

std::ostream& operator<<(std::ostream& out, const Relay& relay) { return out << relay.name; }

const Relay relays[] = {
    {"LoopbackFromAMonitor",
     {{"module-null-sink", "sink_name=relay"},
      {"module-loopback", "source=relay.monitor", "sink=speakers"}},
     true},
    {"CombinedOutput", {{"module-combine-sink", "sink_name=relay", "slaves=speakers,micfeed"}}},
    {"RemappedOutput", {{"module-remap-sink", "sink_name=relay", "master=speakers"}}},
    {"EchoCancellerOutput",
     {{"module-echo-cancel", "sink_name=relay", "source_name=relay_in", "sink_master=speakers",
       "source_master=mic"}}},
    // PipeWire makes it a filter chain.
    {"FilteredOutput",
     {{"module-ladspa-sink", "sink_name=relay", "sink_master=speakers", "plugin=amp_1181",
       "label=amp", "control=0"}}},
};

// Three programs: one excluded, one heard, both playing through the relay
// (or moved onto it), and one heard playing into the speakers directly.
const Band excludedBand{300, 20, 21};
const Band relayedBand{4000, 100, 21};
const Band directBand{1500, 100, 21};

class RelayTest : public ServerSourcesTest, public ::testing::WithParamInterface<Relay> {
protected:
    static bool onPipeWire() {
        const char* kind = std::getenv("VINTREL_SOUND_SERVER");
        return kind && std::string(kind) == "pipewire";
    }
    void SetUp() override {
        ServerSourcesTest::SetUp();
        writeBand(folder.file("excluded.wav"), excludedBand, 8, 1);
        writeBand(folder.file("relayed.wav"), relayedBand, 8, 2);
        writeBand(folder.file("direct.wav"), directBand, 8, 3);
    }

    void loadRelay() {
        const int before = streamCount();
        for (const auto& arguments : GetParam().modules) {
            std::vector<std::string> command{"load-module"};
            command.insert(command.end(), arguments.begin(), arguments.end());
            const std::string module = ask(command);
            ASSERT_FALSE(module.empty()) << "the server did not load " << arguments.front();
            modules.push_back(module.substr(0, module.find('\n')));
        }
        if (GetParam().restartClock && !onPipeWire()) {
            const int streams = streamCount();
            spawn({"pacat", "--playback", "--raw", "--device=relay", "--latency-msec=20",
                   "--format=s16le", "--rate=44100", "--channels=1", "/dev/zero"});
            for (int attempt = 0; attempt < 100 && streamCount() == streams; ++attempt) pause(10ms);
            ask({"suspend-sink", "relay", "1"});
            ask({"suspend-sink", "relay", "0"});
        }
        // The relay's own streams, which PipeWire makes a moment later.
        for (int attempt = 0; attempt < 50 && streamCount() == before; ++attempt) pause(10ms);
        pause(100ms);
        baseline += streamCount() - before;
    }
    void unloadRelay() {
        for (auto module = modules.rbegin(); module != modules.rend(); ++module)
            ask({"unload-module", *module});
        modules.clear();
    }
    // The playback stream of process `pid`.
    std::string streamOf(pid_t pid) {
        std::istringstream list(ask({"list", "sink-inputs"}));
        std::string stream;
        const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
        for (std::string line; std::getline(list, line);) {
            if (line.rfind("Sink Input #", 0) == 0) stream = line.substr(12);
            if (line.find(owner) != std::string::npos) return stream;
        }
        return {};
    }
    std::size_t at(std::uint64_t time, double seconds) const {
        return static_cast<std::size_t>((static_cast<double>(time - zero) / 1e9 + seconds) * rate);
    }
    // Each band's level in samples [from, to), checked against what the
    // programs played: the heard ones once, the excluded one not at all.
    void expectOnceAndExcluded(const std::vector<float>& samples, std::size_t from, std::size_t to,
                               const char* when) {
        const Heard heard =
            heardLevels(samples, {relayedBand, directBand, excludedBand}, 2, from, to);
        const double relayed = decibels(heard.levels[0]);
        const double direct = decibels(heard.levels[1]);
        const double excluded = decibels(heard.levels[2]);
        std::printf("%s, %s on %s: through the relay %+.2f dB, direct %+.2f dB, excluded %.1f dB "
                    "below (%d tenths of a second, %d left out for drop-outs)\n",
                    GetParam().name, when, onPipeWire() ? "pipewire" : "pulseaudio", relayed,
                    direct, direct - excluded, heard.tenths, heard.dropped);
        ASSERT_GE(heard.tenths, 5) << when << ": too little was heard";
        EXPECT_NEAR(relayed, 0, 1) << when;
        EXPECT_NEAR(direct, 0, 1) << when;
        EXPECT_GE(direct - excluded, 50) << when;
    }

    // A second into the recording the relay appears and the relayed
    // program (and the excluded one) move onto it; it goes 1.5 s later.
    // Each program is heard once meanwhile, the excluded one never, and the
    // direct program has no hole of the recorder's own.
    void relayComesAndGoes(bool excludeOne) {
        const pid_t excluded = excludeOne ? spawn({"paplay", folder.file("excluded.wav")}) : 0;
        const pid_t relayed = spawn({"paplay", folder.file("relayed.wav")});
        spawn({"paplay", folder.file("direct.wav")});
        ASSERT_TRUE(waitForStreams(excludeOne ? 3 : 2));
        // What the speakers play, beside the recording: PipeWire itself
        // drops a period of every stream's sound now and then as it
        // rebuilds its graph for a new or departing output, and the speakers
        // go silent then too.
        const std::string played = folder.file("played.raw");
        const pid_t speakers =
            spawn({"sh", "-c",
                   "exec parec --device=speakers.monitor --raw --format=float32le --rate=16000 "
                   "--channels=1 --latency-msec=50 >" +
                       played});
        auto track = makeTrack("computer");
        test::CapturedOutput output;
        const std::optional<std::int32_t> exclude =
            excludeOne ? std::optional<std::int32_t>(excluded) : std::nullopt;
        auto source = std::make_shared<ComputerAudio>(track, exclude, emitError,
                                                      test::executorOf(main), soundServer());
        const std::uint64_t started = hostTime();
        test::startOn(main, *source);
        pause(1000ms);
        loadRelay();
        const std::uint64_t appeared = hostTime();
        if (excludeOne) ask({"move-sink-input", streamOf(excluded), "relay"});
        ask({"move-sink-input", streamOf(relayed), "relay"});
        pause(1500ms);
        const std::uint64_t gone = hostTime();
        unloadRelay();
        // With nothing excluded, the speakers have only programs again and
        // are captured whole again once that has lasted
        // (PlaybackArrangement::settleTime, joinSettle).
        pause(excludeOne ? 1000ms : 4000ms);
        const std::uint64_t stopped = hostTime();
        main.sync([&] { source->stop(stopped); });
        const auto samples = finish(track, "computer");
        ASSERT_GT(samples.size(), at(stopped, -0.2));
        expectOnceAndExcluded(samples, at(appeared, 0.5), at(appeared, 1.5), "come and gone");
        if (!excludeOne)
            expectOnceAndExcluded(samples, at(stopped, -1.2), at(stopped, -0.2), "gone a while");
        kill(speakers, SIGTERM);
        waitpid(speakers, nullptr, 0);
        const std::vector<float> heard = readRawFloats(played);
        const Hole hole = longestHole(samples, directBand, at(started, 0.4), at(stopped, -0.2));
        const Hole speakersHole = longestHole(
            heard, directBand, static_cast<std::size_t>(0.4 * rate),
            heard.size() - std::min(heard.size(), static_cast<std::size_t>(0.2 * rate)));
        std::printf("%s%s: the longest hole in the direct program's sound %.0f ms, %.2f s after "
                    "the recording began (the relay came at %.2f s and went at %.2f s); in what "
                    "the speakers played %.0f ms\n",
                    GetParam().name, excludeOne ? "" : ", nothing excluded", hole.milliseconds,
                    hole.at + 0.4, static_cast<double>(appeared - started) / 1e9,
                    static_cast<double>(gone - started) / 1e9, speakersHole.milliseconds);
        // No hole of the recorder's own: one as long as the speakers' own is
        // what a microphone beside them would hear too.
        EXPECT_LE(hole.milliseconds, std::max(20.0, speakersHole.milliseconds + 10));
        const std::size_t whole[] = {at(started, 0.4), at(stopped, -0.2)};
        EXPECT_GE(decibels(bandLevel(samples, directBand, whole[0], whole[1])) -
                      decibels(bandLevel(samples, excludedBand, whole[0], whole[1])),
                  50);
        EXPECT_EQ(output.lines(), std::vector<std::string>{});
    }

    std::vector<std::string> modules;
};

TEST_P(RelayTest, EachProgramIsHeardOnceThroughARelayThatWasThereBefore) {
    loadRelay();
    const pid_t excluded = spawn({"paplay", "--device=relay", folder.file("excluded.wav")});
    spawn({"paplay", "--device=relay", folder.file("relayed.wav")});
    spawn({"paplay", folder.file("direct.wav")});
    ASSERT_TRUE(waitForStreams(3));
    auto track = makeTrack("computer");
    test::CapturedOutput output;
    auto source = std::make_shared<ComputerAudio>(track, excluded, emitError,
                                                  test::executorOf(main), soundServer());
    test::startOn(main, *source);
    pause(2500ms);
    main.sync([&] { source->stop(hostTime()); });
    const auto samples = finish(track, "computer");
    ASSERT_GT(samples.size(), static_cast<std::size_t>(2.5 * rate));
    expectOnceAndExcluded(samples, samples.size() - static_cast<std::size_t>(2.2 * rate),
                          samples.size() - static_cast<std::size_t>(0.2 * rate), "there before");
    EXPECT_EQ(output.lines(), std::vector<std::string>{});
}

TEST_P(RelayTest, ARelayThatComesAndGoesLeavesNoHoleAndTheExcludedProgramOut) {
    relayComesAndGoes(true);
}

TEST_P(RelayTest, WithNothingExcludedARelayThatComesAndGoesIsHeardOnceWithoutAHole) {
    // With every program kept, the speakers' own monitor is captured while
    // only programs play into them; a relay playing into them makes the
    // capture hand over to each program's stream, and back once it is gone.
    // On PipeWire each program is always captured on its own: capturing the
    // output whole would save that server nothing.
    if (onPipeWire()) GTEST_SKIP() << "no output is captured whole on PipeWire";
    relayComesAndGoes(false);
}

INSTANTIATE_TEST_SUITE_P(Relays, RelayTest, ::testing::ValuesIn(relays),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vintrel
