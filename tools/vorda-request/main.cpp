// vorda-request: sends one request to a user's agent, as the print backend does, and prints
// the reply.
#include "vorda/JobInfo.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include <zmq.hpp>

namespace {

enum ExitCode
{
    kOk = 0,
    kUsage = 2,
    kNoReply = 3,
    kRefused = 4,
    kFailed = 5,
};

const char* kUsageText =
    "Usage: vorda-request [options]\n"
    "Sends one request to the agent at ipc://DIR/vorda-USER and prints the reply.\n"
    "\n"
    "  --type TYPE            messageType (default Login)\n"
    "  --job-id ID            jobId; without one the record is sent as its type alone\n"
    "                         (the wire format stops at the first absent messageType or\n"
    "                         jobId), so give one with --login or --browser-link\n"
    "  --login NAME           login\n"
    "  --password TEXT        password\n"
    "  --browser-link URL     browserLink\n"
    "  --raw TEXT             send TEXT as it stands instead of a built record\n"
    "  --user NAME            whose agent (default: the caller's login)\n"
    "  --socket-dir DIR       folder of the agent's socket (default /tmp)\n"
    "  --timeout SECONDS      give up after this long (default: wait for the reply)\n"
    "  --help, --version\n"
    "\n"
    "Exit codes: 0 reply printed; 2 wrong command line; 3 no reply in time; 4 the agent\n"
    "refused this peer (empty reply); 5 other failure.\n";

std::optional<std::string> callerLogin()
{
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_name) {
        return std::nullopt;
    }
    return std::string(entry->pw_name);
}

int usageError(const std::string& message)
{
    std::cerr << "vorda-request: " << message << "\n" << kUsageText;
    return kUsage;
}

} // namespace

int main(int argc, char** argv)
{
    vorda::JobInfo record;
    record.setMessageType("Login");
    std::optional<std::string> raw;
    std::optional<std::string> user;
    std::string socketDir = "/tmp";
    std::optional<int> timeoutMs;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            std::cout << kUsageText;
            return kOk;
        }
        if (name == "--version") {
            std::cout << "vorda-request " << VORDA_VERSION << "\n";
            return kOk;
        }
        if (i + 1 >= args.size()) {
            return usageError(name.rfind("--", 0) == 0 ? name + " needs a value"
                                                       : "unknown argument \"" + name + "\"");
        }
        const std::string& value = args[++i];
        if (name == "--type") {
            record.setMessageType(value);
        } else if (name == "--job-id") {
            record.setJobId(value);
        } else if (name == "--login") {
            record.setLogin(value);
        } else if (name == "--password") {
            record.setPassword(value);
        } else if (name == "--browser-link") {
            record.setBrowserLink(value);
        } else if (name == "--raw") {
            raw = value;
        } else if (name == "--user") {
            user = value;
        } else if (name == "--socket-dir") {
            socketDir = value;
        } else if (name == "--timeout") {
            double seconds = -1;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            // Written so that "nan" fails too: converting it to int is undefined.
            if (error != std::errc{} || end != value.data() + value.size() ||
                !(seconds >= 0 && seconds <= 86400)) {
                return usageError("--timeout takes a number of seconds, not \"" + value + "\"");
            }
            timeoutMs = static_cast<int>(seconds * 1000);
        } else {
            return usageError("unknown argument \"" + name + "\"");
        }
    }
    if (!user) {
        user = callerLogin();
        if (!user) {
            std::cerr << "vorda-request: the caller's uid has no login name; use --user\n";
            return kFailed;
        }
    }
    if (user->empty() || user->find('/') != std::string::npos) {
        return usageError("--user takes a login name");
    }
    const std::string endpoint = "ipc://" + socketDir + "/vorda-" + *user;
    const std::string request = raw ? *raw : record.serialize();

    try {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        if (timeoutMs) {
            socket.set(zmq::sockopt::rcvtimeo, *timeoutMs);
            socket.set(zmq::sockopt::sndtimeo, *timeoutMs);
        }
        socket.connect(endpoint);
        if (!socket.send(zmq::buffer(request), zmq::send_flags::none)) {
            std::cerr << "vorda-request: no agent took the request at " << endpoint << " in time\n";
            return kNoReply;
        }
        zmq::message_t reply;
        if (!socket.recv(reply, zmq::recv_flags::none)) {
            std::cerr << "vorda-request: no reply from " << endpoint << " in time\n";
            return kNoReply;
        }
        if (reply.size() == 0) {
            std::cerr << "vorda-request: the agent at " << endpoint << " refused this peer\n";
            return kRefused;
        }
        std::cout << reply.to_string_view() << "\n";
    } catch (const zmq::error_t& e) {
        std::cerr << "vorda-request: " << endpoint << ": " << e.what() << "\n";
        return kFailed;
    }
    return kOk;
}
