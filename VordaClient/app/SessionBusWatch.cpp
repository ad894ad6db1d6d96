#include "SessionBusWatch.h"

#include <gio/gio.h>

#include <string>

namespace vorda::agent {

struct SessionBusWatch::State
{
    LogSink log;
    std::function<void()> quit;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* connection = nullptr;
    gulong closedHandler = 0;
    bool alive = true;

    ~State()
    {
        if (connection) {
            if (closedHandler) {
                g_signal_handler_disconnect(connection, closedHandler);
            }
            g_object_unref(connection);
        }
        g_object_unref(cancellable);
    }

    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data)
    {
        auto* state = static_cast<State*>(data);
        state->log("The session bus closed: VordaClient quits");
        state->quit();
    }

    static void onConnected(GObject*, GAsyncResult* result, gpointer data)
    {
        // Owns a reference to the state until the answer is in, whether or not the watch is.
        std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(data));
        const std::shared_ptr<State>& state = *owner;
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        if (!connection) {
            if (state->alive) {
                state->log(std::string("No session bus to watch: ") + error->message);
            }
            g_error_free(error);
            return;
        }
        if (!state->alive) {
            g_object_unref(connection);
            return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        state->connection = connection;
        state->closedHandler =
            g_signal_connect(connection, "closed", G_CALLBACK(onClosed), state.get());
        if (g_dbus_connection_is_closed(connection)) {
            onClosed(connection, TRUE, nullptr, state.get());
        }
    }
};

SessionBusWatch::SessionBusWatch(LogSink log, std::function<void()> quit)
    : m_state(std::make_shared<State>())
{
    m_state->log = std::move(log);
    m_state->quit = std::move(quit);
    g_bus_get(G_BUS_TYPE_SESSION, m_state->cancellable, &State::onConnected,
              new std::shared_ptr<State>(m_state));
}

SessionBusWatch::~SessionBusWatch()
{
    m_state->alive = false;
    g_cancellable_cancel(m_state->cancellable);
    if (m_state->connection && m_state->closedHandler) {
        g_signal_handler_disconnect(m_state->connection, m_state->closedHandler);
        m_state->closedHandler = 0;
    }
}

} // namespace vorda::agent
