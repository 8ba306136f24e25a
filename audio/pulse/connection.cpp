/*
 * Builds a libpulse context and drives it through callbacks on the loop thread. attempt() starts
 * the connection, contextState() sends the requests once it is ready, and the end of the list in
 * sinkListed() sets ready_ and hands over to the listener. A connection that fails or ends goes
 * through lost(), which tears the context down and arms a timer whose retryDue() calls attempt()
 * again. In between, sink events keep sinks_ current, and replies for a context that is no longer
 * context_ are dropped.
 */
#include "connection.h"

#include "tuning.h"

#include <algorithm>
#include <cstring>

namespace tambrel::audio {

void Connection::attempt()
{
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tambrel");
    // No media role: "event" would tie the board to the alert-sound volume,
    // "music" would be muted whenever a call starts (module-role-cork). See
    // tst_streamrole.
    context_ = pa_context_new_with_proplist(loop_.api(), "Tambrel", props);
    pa_proplist_free(props);
    if (!context_) {
        // lost() returns at once without a context, so this path ends the first attempt and arms
        // the retry itself.
        firstDone_ = true;
        scheduleRetry();
        return;
    }
    pa_context_set_state_callback(context_, &Connection::contextState, this);
    // If the state callback has already run lost() inside this call, context_ is null and the
    // second lost() does nothing.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lost();
}

void Connection::contextState(pa_context *context, void *self)
{
    auto *connection = static_cast<Connection *>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        pa_context_set_subscribe_callback(context, &Connection::sinkEvent, connection);
        // Subscribed before the list is requested, so a sink that appears in between still raises
        // an event; one reported twice just overwrites its own entry.
        if (pa_operation *op =
                pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
            pa_operation_unref(op);
        connection->sinks_.clear();
        // Answered before the sink list, which opens the streams.
        if (pa_operation *op =
                pa_context_get_server_info(context, &Connection::serverInfo, connection))
            pa_operation_unref(op);
        // Without this request no end of list would arrive and ready_ would stay false, so it
        // counts as a lost connection.
        if (pa_operation *op =
                pa_context_get_sink_info_list(context, &Connection::sinkListed, connection))
            pa_operation_unref(op);
        else
            connection->lost();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        connection->lost();
    }
    connection->loop_.signal();
}

void Connection::serverInfo(pa_context *context, const pa_server_info *info, void *self)
{
    auto *connection = static_cast<Connection *>(self);
    if (context == connection->context_ && info)
        connection->pipewire_ = info->server_name && std::strstr(info->server_name, "PipeWire");
}

void Connection::sinkListed(pa_context *context, const pa_sink_info *info, int eol, void *self)
{
    auto *connection = static_cast<Connection *>(self);
    if (context != connection->context_)
        return;
    if (eol) {
        connection->ready_ = true;
        connection->firstDone_ = true;
        connection->retryDelay_ = 0;
        connection->listener_.connectionReady();
        connection->loop_.signal();
        return;
    }
    if (!info || !info->name)
        return;
    connection->sinks_[info->index] = info->name;
    if (!connection->firstDone_)
        connection->firstListing_.push_back(
            {info->description && *info->description ? info->description : info->name, info->name});
}

void Connection::sinkAdded(pa_context *context, const pa_sink_info *info, int eol, void *self)
{
    auto *connection = static_cast<Connection *>(self);
    if (context != connection->context_ || eol || !info || !info->name)
        return;
    connection->sinks_[info->index] = info->name;
    connection->listener_.sinksChanged();
}

void Connection::sinkEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index,
                           void *self)
{
    auto *connection = static_cast<Connection *>(self);
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        // The event carries only an index; the listener hears of the sink from sinkAdded(), once
        // its name is known.
        if (pa_operation *op =
                pa_context_get_sink_info_by_index(context, index, &Connection::sinkAdded, self))
            pa_operation_unref(op);
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // The server has moved our streams off it already.
        connection->sinks_.erase(index);
        connection->listener_.sinksChanged();
    }
}

std::vector<std::string> Connection::presentSinks() const
{
    std::vector<std::string> names;
    names.reserve(sinks_.size());
    for (const auto &entry : sinks_)
        names.push_back(entry.second);
    return names;
}

void Connection::lost()
{
    if (!context_)
        return;
    ready_ = false;
    firstDone_ = true;
    listener_.connectionLost();
    // Detached first: disconnecting changes the state, and contextState() would enter lost() again
    // while context_ is still set.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    sinks_.clear();
    scheduleRetry();
}

void Connection::scheduleRetry()
{
    if (retry_)
        return;
    retry_ = loop_.timer(retryDelay_, &Connection::retryDue, this);
    // From 0 the timer just armed fires at once and the next delay becomes kFirstRetry, then twice
    // that; a completed listing sets it back to 0.
    retryDelay_ = std::clamp(2 * retryDelay_, kFirstRetry, kMaxRetry);
}

void Connection::retryDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                          void *self)
{
    auto *connection = static_cast<Connection *>(self);
    api->time_free(event);
    // Cleared before attempt(), which may fail at once: scheduleRetry() arms nothing while retry_
    // is set, and the retries would stop.
    connection->retry_ = nullptr;
    connection->attempt();
}

} // namespace tambrel::audio
