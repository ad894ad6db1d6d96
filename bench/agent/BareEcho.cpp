// The floor of the round trip seen by an outside client: a bare libzmq REP socket at
// ipc://PATH that sends each request back, as a process of its own like the agent.
#include <zmq.h>

#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REP);
    if (!socket || zmq_bind(socket, (std::string("ipc://") + argv[1]).c_str()) != 0) {
        return 1;
    }
    for (;;) {
        zmq_msg_t message;
        zmq_msg_init(&message);
        if (zmq_msg_recv(&message, socket, 0) < 0 || zmq_msg_send(&message, socket, 0) < 0) {
            zmq_msg_close(&message);
            break;
        }
    }
    zmq_close(socket);
    zmq_ctx_term(context);
    return 0;
}
