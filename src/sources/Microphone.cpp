#include "sources/Microphone.hpp"

#include "cli/EventStream.hpp"
#include "platform/audio/HostClock.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "record/Track.hpp"

namespace vintrel {

Executor mainQueueExecutor() {
    return [](std::function<void()> work) { MainQueue::shared().async(std::move(work)); };
}

Microphone::Microphone(std::shared_ptr<Track> track, Executor mainQueue,
                       std::shared_ptr<SoundSystem> system)
    : system_(std::move(system)),
      engine_(system_->makeCaptureEngine()),
      track_(std::move(track)),
      mainQueue_(std::move(mainQueue)) {}

void Microphone::start() { install(); }

void Microphone::stop() { release(); }

void Microphone::install() {
    const AudioFormat format = engine_->inputFormat();
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
        throw Error(Error::vintrelDomain, 1, "there is no microphone to record from");
    }
    // A tenth of a second of audio per buffer.
    const auto bufferSize = static_cast<std::uint32_t>(format.sampleRate / 10);
    // The tap holds the track, never the source.
    engine_->installTap(bufferSize, format,
                        [track = track_](const PcmBuffer& buffer, const AudioTime& time) {
                            const std::uint64_t stamp =
                                time.hostTime ? *time.hostTime : hostTime();
                            // The engine's thread waits, so buffers reach the
                            // track one at a time in capture order.
                            track->queue().sync([&] { track->append(buffer, stamp); });
                        });
    observer_ = engine_->addChangeObserver(mainQueue_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->configurationChanged();
    });
    engine_->prepare();
    if (auto error = engine_->start()) throw *error;
}

void Microphone::release() {
    if (observer_) engine_->removeChangeObserver(*observer_);
    observer_.reset();
    engine_->stop();
    engine_->removeTap();
}

void Microphone::configurationChanged() {
    release();
    engine_ = system_->makeCaptureEngine();
    try {
        install();
    } catch (const Error& error) {
        emitError("the microphone stopped after the audio devices changed: " +
                  error.description());
    }
}

} // namespace vintrel
