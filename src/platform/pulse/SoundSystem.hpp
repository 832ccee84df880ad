#pragma once

// What the capture sources ask of the sound server, in terms of their own:
// a capture engine for the microphone, the list of processes that play
// sound, and a process tap wrapped in a capture device for the computer's
// audio. One implementation speaks to the user's server through libpulse
// (soundSystem()); unit tests of the sources script their own.
//
// Nothing here names the server's library, so the sources never see it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/Error.hpp"
#include "platform/audio/PcmBuffer.hpp"

namespace vintrel {

// Runs work somewhere else, later: on the main queue, on a serial queue.
// Callbacks that a registration promises "on a given queue" go through one.
using Executor = std::function<void(std::function<void()>)>;

// Every call to the server gives up after this long, so that a stalled
// server never holds up a recording.
inline constexpr std::int64_t serverTimeLimitMilliseconds = 2000;

// ---------------------------------------------------------------------------
// Microphone

// An engine that captures the server's default source. A new engine is
// bound to the source that was the default when its format was first read.
class CaptureEngine {
public:
    using Tap = std::function<void(const PcmBuffer& buffer, const AudioTime& time)>;
    using Token = std::uint64_t;

    virtual ~CaptureEngine() = default;

    // The format in which captured audio arrives (float, the source's own
    // rate and channel count); rate 0 and no channels when there is no
    // microphone.
    virtual AudioFormat inputFormat() = 0;
    // `tap` receives the captured audio in buffers of `bufferSize` frames,
    // on a thread of the engine, each with the capture instant of its first
    // frame when the server told it.
    virtual void installTap(std::uint32_t bufferSize, const AudioFormat& format, Tap tap) = 0;
    // After it returns the tap is not called again.
    virtual void removeTap() = 0;
    // `handler` is run through `queue` when this engine's input changed
    // under it: another default source, its source gone, its stream failed,
    // or the server lost. Never after removeChangeObserver returned (when
    // the queue is the one removeChangeObserver runs on).
    virtual Token addChangeObserver(Executor queue, std::function<void()> handler) = 0;
    virtual void removeChangeObserver(Token token) = 0;
    virtual void prepare() = 0;
    // Nothing when the engine runs, otherwise why it does not.
    virtual std::optional<Error> start() = 0;
    virtual void stop() = 0;
};

// ---------------------------------------------------------------------------
// Process tap and its capture device

// Object ids are 32-bit with 0 meaning none; statuses are 0 for success or a
// four-character code naming the cause.
using ObjectId = std::uint32_t;
using IOProcId = std::uint64_t;
using Status = std::int32_t;

struct StreamDescription {
    double sampleRate = 0;
    std::uint32_t formatId = 0;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 0;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;
    std::uint32_t reserved = 0;
};

inline constexpr std::uint32_t linearPcmFormatId = 0x6C70636D; // 'lpcm'
enum StreamFormatFlags : std::uint32_t {
    streamFloat = 1u << 0,
    streamSignedInteger = 1u << 2,
    streamNonInterleaved = 1u << 5,
};

// The buffer format a record describes, or nothing when it describes no
// linear PCM layout this program handles.
std::optional<AudioFormat> formatFromDescription(const StreamDescription& description);
StreamDescription descriptionOfFormat(const AudioFormat& format);

struct TapDescription {
    std::string name;
    std::vector<ObjectId> processes;
    bool exclusive = false; // the listed processes are left out, all others taken
    bool mono = false;
    bool mixdown = false;
    bool isPrivate = false;
    std::string uuid;       // canonical text, filled in by the caller
};

struct DeviceTap {
    std::string uid;        // the tap's uuid
    bool drift = false;
};

struct DeviceDescription {
    std::string name;
    std::string uid;
    bool isPrivate = false;
    bool stacked = false;
    bool tapAutoStart = false;
    std::vector<DeviceTap> taps;
};

// One data area of an IO cycle's input.
struct IOBuffer {
    std::uint32_t byteSize = 0;
    const void* data = nullptr;
};

// Called on the device's own IO thread once per cycle.
using IOCallback = std::function<void(std::span<const IOBuffer> input, const AudioTime& time)>;
// Called once, on a thread of the platform, when the device stopped for
// good because the server went away; `reason` says why.
using DeviceLostCallback = std::function<void(const Error& reason)>;

// ---------------------------------------------------------------------------

class SoundSystem {
public:
    virtual ~SoundSystem() = default;

    virtual std::unique_ptr<CaptureEngine> makeCaptureEngine() = 0;

    // Audio process objects: one per playback stream. Nothing when the list
    // could not be read.
    virtual std::optional<std::vector<ObjectId>> processObjectList() = 0;
    // The process id of one object, from the list last read; nothing when
    // it has none.
    virtual std::optional<std::int32_t> processIdOf(ObjectId object) = 0;
    // `listener` runs through `queue` whenever playback streams appear or
    // disappear. `token` is set on success.
    virtual Status addProcessListListener(Executor queue, std::function<void()> listener,
                                          std::uint64_t& token) = 0;
    virtual void removeProcessListListener(std::uint64_t token) = 0;

    virtual Status createProcessTap(const TapDescription& description, ObjectId& tap) = 0;
    virtual Status readTapFormat(ObjectId tap, StreamDescription& format) = 0;
    virtual Status createTapDevice(const DeviceDescription& description, ObjectId& device) = 0;
    virtual Status createIOProc(ObjectId device, IOCallback callback, DeviceLostCallback lost,
                                IOProcId& ioProc) = 0;
    virtual Status startDevice(ObjectId device, IOProcId ioProc) = 0;
    virtual void stopDevice(ObjectId device, IOProcId ioProc) = 0;
    virtual void destroyIOProc(ObjectId device, IOProcId ioProc) = 0;
    virtual void destroyTapDevice(ObjectId device) = 0;
    virtual void destroyProcessTap(ObjectId tap) = 0;
};

// The process's one connection to the user's sound server.
std::shared_ptr<SoundSystem> soundSystem();

// Random canonical UUID text (36 characters, lower case).
std::string makeUuid();

} // namespace vintrel
