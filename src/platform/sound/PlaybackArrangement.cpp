// SPDX-License-Identifier: Apache-2.0
#include "platform/sound/PlaybackArrangement.hpp"

#include <algorithm>
#include <vector>

namespace vintrel {

PlaybackArrangement::PlaybackArrangement(Captures& captures, StreamMixer& mixer, bool wholeOutputs,
                                         Clock::time_point created)
    : captures_(captures), mixer_(mixer), wholeOutputs_(wholeOutputs), created_(created),
      placedAll_(!wholeOutputs) {}

void PlaybackArrangement::streamPlays(std::uint32_t stream, PlayingStream playing) {
    playing_[stream] = playing;
    if (!playing.program || !placedAll_ || open_.count(stream)) return;
    if (mode_ != playing.output) {
        // Heard from its own stream: nothing else hears it.
        open(stream, playing.output, Role::heard);
    } else if (goal_ != mode_) {
        // Its output's capture is handing over to each program's.
        open(stream, playing.output, Role::joining);
    }
    // Whether the captures change is seen once the stream's lookup ends.
}

void PlaybackArrangement::outputLooked(std::uint32_t output, bool plain) {
    plainMonitors_[output] = plain;
}

void PlaybackArrangement::outputGone(std::uint32_t output) { plainMonitors_.erase(output); }

void PlaybackArrangement::streamGone(std::uint32_t stream, Clock::time_point now, bool looking) {
    if (playing_.erase(stream)) rearrange(now, looking);
}

void PlaybackArrangement::firstHeard(std::uint32_t key, std::uint64_t at, Clock::time_point now) {
    const auto found = open_.find(key);
    if (found == open_.end() || found->second.firstAt) return;
    found->second.firstAt = at;
    found->second.firstPushed = now;
}

void PlaybackArrangement::forget(std::uint32_t key) { open_.erase(key); }

void PlaybackArrangement::clear() {
    open_.clear();
    playing_.clear();
}

bool PlaybackArrangement::open(std::uint32_t key, std::uint32_t output, Role role) {
    // The output's last capture may still be leaving.
    if (open_.count(key)) return false;
    const std::optional<StreamMixer::InputId> input =
        captures_.open(key, output, role == Role::joining);
    if (!input) return false;
    open_[key] = Capture{role, *input, std::nullopt, {}, 0};
    return true;
}

void PlaybackArrangement::openEachProgram(std::optional<std::uint32_t> output, Role role,
                                          std::optional<std::uint32_t> besides) {
    for (const auto& [stream, playing] : playing_) {
        if (!playing.program || open_.count(stream)) continue;
        if (output && playing.output != *output) continue;
        if (besides && playing.output == *besides) continue;
        open(stream, playing.output, role);
    }
}

void PlaybackArrangement::wholeCaptureEnded() {
    if (!mode_) {
        // It was to take over and failed: each program stays heard on its
        // own.
        cancelSwitch();
        return;
    }
    // The output captured whole went (or its capture failed): its programs
    // are heard on their own again at once, from wherever they play now.
    const std::uint32_t output = *mode_;
    mode_.reset();
    goal_.reset();
    for (auto& [key, capture] : open_) {
        if (capture.role == Role::joining) {
            mixer_.startAt(capture.input, mixer_.mixedFrames(), rampFrames);
            capture.role = Role::heard;
        }
    }
    openEachProgram(output, Role::heard);
}

void PlaybackArrangement::tick(Clock::time_point now, bool looking) {
    if (!wholeOutputs_) return;
    rearrange(now, looking);
    crossOver(now);
    closeLeavers();
}

void PlaybackArrangement::rearrange(Clock::time_point now, bool looking) {
    if (!wholeOutputs_) return;
    // Streams still being looked at may play anywhere: nothing changes
    // until they are known. At the start that is waited for only so long:
    // nothing is heard meanwhile.
    if (looking && (placedAll_ || now - created_ < firstPlacing)) return;
    const std::optional<std::uint32_t> wanted = chooseWholeOutput(playing_, plainMonitors_, goal_);
    if (!placedAll_) {
        // Nothing is heard yet, so nothing hands over: each capture opens
        // as it should be.
        placedAll_ = true;
        lastWanted_ = wanted;
        wantedSince_ = now;
        if (wanted && open(wholeOutputKey, *wanted, Role::heard)) mode_ = goal_ = wanted;
        openEachProgram(std::nullopt, Role::heard, mode_);
        return;
    }
    if (wanted != lastWanted_) {
        lastWanted_ = wanted;
        wantedSince_ = now;
    }
    if (wanted == goal_) return;
    // Hearing each program on its own again is never put off: a program
    // that the output's monitor misses, or a relay it would hear twice,
    // waits for it.
    if (wanted && now - wantedSince_ < settleTime) return;
    cancelSwitch();
    if (wanted == mode_) return;
    // From one output captured whole to another by way of each program.
    beginSwitch(mode_ && wanted ? std::nullopt : wanted, now);
}

void PlaybackArrangement::beginSwitch(std::optional<std::uint32_t> to, Clock::time_point now) {
    goal_ = to;
    switchBegan_ = now;
    if (!to) {
        openEachProgram(mode_, Role::joining);
        return;
    }
    if (!open(wholeOutputKey, *to, Role::joining)) cancelSwitch();
}

void PlaybackArrangement::cancelSwitch() {
    if (goal_ == mode_) return;
    goal_ = mode_;
    std::vector<std::uint32_t> joining;
    for (const auto& [key, capture] : open_) {
        if (capture.role == Role::joining) joining.push_back(key);
    }
    for (const std::uint32_t key : joining) captures_.close(key);
}

void PlaybackArrangement::crossOver(Clock::time_point now) {
    if (goal_ == mode_) return;
    // The hand-over is where the last of the new captures is first heard,
    // and never in what the mix has read out already.
    std::int64_t at = mixer_.mixedFrames();
    bool ready = true;
    bool any = false;
    // A relay now playing into the output captured whole is heard twice
    // until the hand-over, and an output turned down or muted takes its
    // programs with it: the hand-over is as soon as every program is
    // heard, however roughly placed at first.
    const bool urgent = mode_ && wholeOutputSpoilt(*mode_, playing_, plainMonitors_);
    for (const auto& [key, capture] : open_) {
        if (capture.role != Role::joining) continue;
        any = true;
        if (capture.firstAt && (urgent || now - capture.firstPushed >= joinSettle)) {
            at = std::max(at, mixer_.position(*capture.firstAt));
        } else {
            ready = false;
        }
    }
    // The output's capture did not open: nothing takes over.
    if (goal_ && !any) {
        cancelSwitch();
        return;
    }
    if (!ready && now - switchBegan_ < joinTime) return;
    // What hands over: the output's capture, or the captures of the
    // programs playing into the output that takes over.
    const auto handsOver = [&](std::uint32_t key) {
        if (key == wholeOutputKey) return true;
        const auto found = playing_.find(key);
        return goal_ && found != playing_.end() && found->second.output == *goal_;
    };
    for (auto& [key, capture] : open_) {
        if (capture.role == Role::joining) {
            mixer_.startAt(capture.input, at, rampFrames);
            capture.role = Role::heard;
        } else if (capture.role == Role::heard && handsOver(key)) {
            mixer_.stopAt(capture.input, at, rampFrames);
            capture.role = Role::leaving;
            capture.leaveAfter = at + rampFrames;
        }
    }
    mode_ = goal_;
}

void PlaybackArrangement::closeLeavers() {
    std::vector<std::uint32_t> done;
    for (const auto& [key, capture] : open_) {
        if (capture.role != Role::leaving) continue;
        // Closed once read past the hand-over, or once the mix is: a
        // paused stream brings nothing more.
        if (mixer_.position(captures_.readUpTo(key)) >= capture.leaveAfter ||
            mixer_.mixedFrames() >= capture.leaveAfter) {
            done.push_back(key);
        }
    }
    for (const std::uint32_t key : done) captures_.close(key);
}

} // namespace vintrel
