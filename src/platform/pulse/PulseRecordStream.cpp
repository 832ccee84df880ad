// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/PulseRecordStream.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "common/HostClock.hpp"

namespace vintrel::pulse {

namespace {

// Nanoseconds by which the host clock runs ahead of the wall clock now: the
// server stamps its answers with the wall clock, the host clock is monotonic.
std::int64_t hostMinusWall() {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNow =
        static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    return static_cast<std::int64_t>(hostTime()) - wallNow;
}

std::int64_t nanosecondsOf(const timeval& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(time.tv_usec) * 1000;
}

} // namespace

std::optional<std::uint64_t> readIndexTime(pa_stream* stream) {
    // From the server's last answer itself rather than libpulse's
    // interpolated latency: that one is smoothed, and kept from ever going
    // back, so it depends on how often it is asked for (with reads of a few
    // milliseconds it placed the computer's sound a millisecond or two
    // earlier against the microphone than with reads of whole pieces).
    // The answer says which frame the server was taking in at its moment;
    // the read index has moved on by exactly what was read since, so the
    // time of the frame there follows whatever the size of the reads.
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
    if (!info || !spec || info->write_index_corrupt || info->read_index_corrupt)
        return std::nullopt;
    const double bytesPerSecond = static_cast<double>(pa_bytes_per_second(spec));
    if (bytesPerSecond <= 0) return std::nullopt;
    // At the answer's moment the frame at the write index plus what the
    // source still held was being captured; a monitor's output plays what
    // it takes in its own latency later.
    const double behind =
        static_cast<double>(info->write_index - info->read_index) * 1e9 / bytesPerSecond;
    const double time = static_cast<double>(nanosecondsOf(info->timestamp) + hostMinusWall()) -
                        behind - static_cast<double>(info->source_usec) * 1e3 +
                        static_cast<double>(info->sink_usec) * 1e3;
    return time > 0 ? static_cast<std::uint64_t>(time) : 0;
}

std::uint32_t fragmentBytes(const pa_sample_spec& spec) {
    return static_cast<std::uint32_t>(spec.rate / 10 * pa_frame_size(&spec));
}

void askForSmallPieces(pa_stream* stream) {
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) return;
    const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream);
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.fragsize = static_cast<std::uint32_t>(spec.rate / 100 * pa_frame_size(&spec));
    if (pa_operation* operation =
            pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr)) {
        pa_operation_unref(operation);
    }
}

std::size_t
drainRecordStream(pa_stream* stream, std::size_t frameBytes,
                  const std::function<void(std::size_t readable)>& before,
                  const std::function<void(const void* data, std::size_t frames)>& chunk) {
    if (frameBytes == 0) return 0;
    std::size_t readable = pa_stream_readable_size(stream);
    if (readable == static_cast<std::size_t>(-1) || readable == 0) return 0;
    before(readable / frameBytes);
    std::size_t taken = 0;
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        const std::size_t frames = bytes / frameBytes;
        chunk(data, frames);
        taken += frames;
        pa_stream_drop(stream);
        readable = bytes < readable ? readable - bytes : 0;
    }
    return taken;
}

void CaptureTimer::ask(pa_stream* stream, std::size_t frameBytes, Answer answer) {
    if (pending_ && pa_operation_get_state(pending_.get()) == PA_OPERATION_RUNNING) return;
    frameBytes_ = frameBytes;
    answer_ = std::move(answer);
    pending_.reset(pa_stream_update_timing_info(stream, answered, this));
}

void CaptureTimer::reset() {
    pending_.reset();
    answers_ = 0;
    answer_ = nullptr;
}

void CaptureTimer::answered(pa_stream* stream, int success, void* data) {
    auto* self = static_cast<CaptureTimer*>(data);
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!info || info->write_index_corrupt || info->read_index_corrupt || self->frameBytes_ == 0 ||
        !self->answer_) {
        return;
    }
    // The answer carries the server's wall-clock time; the host clock is
    // monotonic, so the age of the answer is carried over instead.
    const std::uint64_t now = hostTime();
    const std::int64_t wallNow = static_cast<std::int64_t>(now) - hostMinusWall();
    const std::int64_t age =
        std::clamp<std::int64_t>(wallNow - nanosecondsOf(info->timestamp), 0, 1'000'000'000);
    const std::int64_t captured = std::max<std::int64_t>(info->write_index - info->read_index, 0);
    ++self->answers_;
    self->answer_(static_cast<std::uint64_t>(captured) / self->frameBytes_,
                  now - std::min<std::uint64_t>(now, static_cast<std::uint64_t>(age)),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(info->write_index, 0)) /
                      self->frameBytes_);
}

} // namespace vintrel::pulse
