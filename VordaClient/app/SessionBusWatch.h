#pragma once

#include "LogSink.h"

#include <functional>
#include <memory>

namespace vorda::agent {

/// GDBus ends a process whose shared session-bus connection closes (exit-on-close raises
/// SIGTERM in its own thread). The keychain shares that connection; this watch takes it at
/// start, switches exit-on-close off and calls `quit` when the bus goes away, so the agent
/// ends the way the Quit item ends it. Lives on the main thread, whose GLib main context the
/// Qt event loop runs.
class SessionBusWatch
{
public:
    SessionBusWatch(LogSink log, std::function<void()> quit);
    ~SessionBusWatch();
    SessionBusWatch(const SessionBusWatch&) = delete;
    SessionBusWatch& operator=(const SessionBusWatch&) = delete;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace vorda::agent
