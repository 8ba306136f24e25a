#include "realtime.h"

#include <dbus/dbus.h>

#include <sched.h>
#include <sys/resource.h>

namespace tambrel::audio {
namespace {

constexpr int kRealtimePriority = 3; // low: above normal threads, below the server's own
constexpr int kRaisedNice = -11;
constexpr rlim_t kRealtimeBudgetUsec = 200000;
constexpr int kBusTimeoutMs = 500;

// Calls a RealtimeKit method taking the thread and one more argument; true
// when the service said yes.
bool askRealtimeKit(DBusConnection *bus, const char *method, pid_t tid, int type, const void *value)
{
    DBusMessage *call = dbus_message_new_method_call("org.freedesktop.RealtimeKit1",
                                                     "/org/freedesktop/RealtimeKit1",
                                                     "org.freedesktop.RealtimeKit1", method);
    if (!call)
        return false;
    const dbus_uint64_t thread = static_cast<dbus_uint64_t>(tid);
    bool granted = false;
    if (dbus_message_append_args(call, DBUS_TYPE_UINT64, &thread, type, value, DBUS_TYPE_INVALID)) {
        DBusError error;
        dbus_error_init(&error);
        DBusMessage *reply =
            dbus_connection_send_with_reply_and_block(bus, call, kBusTimeoutMs, &error);
        granted = reply != nullptr;
        if (reply)
            dbus_message_unref(reply);
        dbus_error_free(&error);
    }
    dbus_message_unref(call);
    return granted;
}

} // namespace

void raiseThreadPriority(pid_t tid)
{
    rlimit budget{kRealtimeBudgetUsec, kRealtimeBudgetUsec};
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) == 0 && current.rlim_max < budget.rlim_max)
        budget = current;
    setrlimit(RLIMIT_RTTIME, &budget);

    DBusError error;
    dbus_error_init(&error);
    // A private connection, closed again: the program keeps no bus open.
    DBusConnection *bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (bus)
        dbus_connection_set_exit_on_disconnect(bus, false);

    const dbus_uint32_t priority = kRealtimePriority;
    const dbus_int32_t nice = kRaisedNice;
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // Each way is tried only when the one before was refused.
    if (!(bus && askRealtimeKit(bus, "MakeThreadRealtime", tid, DBUS_TYPE_UINT32, &priority)) &&
        sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0 &&
        !(bus && askRealtimeKit(bus, "MakeThreadHighPriority", tid, DBUS_TYPE_INT32, &nice)))
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kRaisedNice);

    if (bus) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
}

} // namespace tambrel::audio
