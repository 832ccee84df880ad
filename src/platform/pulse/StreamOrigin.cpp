// SPDX-License-Identifier: Apache-2.0
#include "platform/pulse/StreamOrigin.hpp"

namespace vintrel::pulse {

namespace {

// PipeWire's name for the objects that together make one piece.
constexpr const char* linkGroupProperty = "node.link-group";

// A null list, an absent property and an empty value all count as no group, so objects with an
// empty name are never taken to belong together. The text is copied because the pointer belongs to
// the property list.
std::optional<std::string> linkGroupOf(const pa_proplist* properties) {
    const char* group = properties ? pa_proplist_gets(properties, linkGroupProperty) : nullptr;
    if (!group || !*group) return std::nullopt;
    return std::string(group);
}

} // namespace

// Also returns nothing when there is no context or the first request cannot be made; `done` is not
// called in those cases, so the caller must settle the stream itself.
std::unique_ptr<OriginLookup> OriginLookup::start(pa_context* context,
                                                  const pa_sink_input_info& info, Done done) {
    std::optional<std::uint32_t> module;
    // A stream with a client gets no module to match by, even if it names an owner module; it can
    // then be placed by its link group alone.
    if (info.client == PA_INVALID_INDEX && info.owner_module != PA_INVALID_INDEX)
        module = info.owner_module;
    std::optional<std::string> group = linkGroupOf(info.proplist);
    if (!context || (!module && !group)) return nullptr;
    std::unique_ptr<OriginLookup> lookup(
        new OriginLookup(context, module, std::move(group), std::move(done)));
    // The server calls back with this raw pointer, so the operation is kept in the lookup and must
    // not outlive it.
    lookup->operation_.reset(pa_context_get_sink_info_list(context, sinkListed, lookup.get()));
    if (!lookup->operation_) return nullptr;
    return lookup;
}

OriginLookup::OriginLookup(pa_context* context, std::optional<std::uint32_t> module,
                           std::optional<std::string> group, Done done)
    : context_(context), module_(module), group_(std::move(group)), done_(std::move(done)) {}

bool OriginLookup::sameBelonging(std::uint32_t ownerModule, std::uint32_t client,
                                 const pa_proplist* properties) const {
    // Testing group_ first matters: two absent groups would compare equal. Without a group match,
    // the module decides, and only for an object that has no client.
    if (group_ && linkGroupOf(properties) == group_) return true;
    return module_ && client == PA_INVALID_INDEX && ownerModule == *module_;
}

// Moves on to the next question from inside the callback of the current one. A null operation
// means the request could not be made, which ends the lookup as a program's stream.
void OriginLookup::next(pa_operation* operation) {
    // Swapping cancels the question that is being answered now, whose end
    // is then never reported.
    Operation following(operation);
    if (!following) {
        finish(StreamOrigin::program);
        return;
    }
    operation_.swap(following);
}

void OriginLookup::finish(StreamOrigin origin) {
    // `done` may destroy this lookup: nothing is touched after it.
    Done done = std::move(done_);
    // A moved-from function may still hold something, so it is emptied explicitly; a second call
    // then reports nothing.
    done_ = nullptr;
    if (done) done(origin);
}

// Runs once per sink with eol 0, then once more with a positive eol at the end or a negative one
// on failure. The verdict waits for that last call, and an output found here settles it without
// asking about record streams.
void OriginLookup::sinkListed(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<OriginLookup*>(data);
    if (eol == 0) {
        if (info && self->sameBelonging(info->owner_module, PA_INVALID_INDEX, info->proplist))
            self->hasOutput_ = true;
        return;
    }
    if (eol < 0) {
        self->finish(StreamOrigin::program);
    } else if (self->hasOutput_) {
        self->finish(StreamOrigin::output);
    } else {
        // The piece has no output of its own, so what it records decides.
        self->next(pa_context_get_source_output_info_list(self->context_, recordListed, self));
    }
}

void OriginLookup::recordListed(pa_context*, const pa_source_output_info* info, int eol,
                                void* data) {
    auto* self = static_cast<OriginLookup*>(data);
    if (eol == 0) {
        // Record streams can belong to ordinary clients, so the real client index is passed on,
        // unlike for sinks above.
        if (info && self->sameBelonging(info->owner_module, info->client, info->proplist))
            self->recorded_.push_back(info->source);
        return;
    }
    if (eol < 0 || self->recorded_.empty()) {
        self->finish(StreamOrigin::program);
        return;
    }
    // Counts the sources still unanswered, including the one asked about next. A source recorded
    // twice is listed and asked about twice, which keeps the count right.
    self->sourcesLeft_ = self->recorded_.size();
    self->next(pa_context_get_source_info_by_index(self->context_, self->recorded_.front(),
                                                   sourceFound, self));
}

void OriginLookup::sourceFound(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* self = static_cast<OriginLookup*>(data);
    if (eol == 0) {
        if (info && info->monitor_of_sink != PA_INVALID_INDEX) self->recordsMonitor_ = true;
        return;
    }
    // A source that went meanwhile tells nothing; the others still may.
    --self->sourcesLeft_;
    // One monitor is enough, so the remaining sources are not asked about.
    if (self->recordsMonitor_) {
        self->finish(StreamOrigin::monitor);
    } else if (self->sourcesLeft_ == 0) {
        self->finish(StreamOrigin::source);
    } else {
        // The count has already gone down, so the difference is the next index: of 3 sources, 2
        // left gives index 1 and 1 left gives index 2.
        const std::uint32_t source = self->recorded_[self->recorded_.size() - self->sourcesLeft_];
        self->next(pa_context_get_source_info_by_index(self->context_, source, sourceFound, self));
    }
}

} // namespace vintrel::pulse
