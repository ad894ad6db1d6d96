#include "ZmqAgent.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zmq.hpp>

namespace vorda::backend {

namespace {

constexpr std::chrono::milliseconds kSlice{200};
constexpr std::int64_t kMaxReplySize = 64 * 1024;

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// Whether something listens at the socket: a refused connection means the agent has ended.
bool somebodyListens(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true; // cannot tell; let the exchange find out
    }
    const bool listens =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return listens;
}

} // namespace

ZmqAgent::ZmqAgent(std::string socketDirectory, std::string user, uid_t uid,
                   const std::atomic<bool>* stop)
    : m_path(socketDirectory + "/vorda-" + user), m_user(std::move(user)), m_uid(uid), m_stop(stop)
{}

std::string ZmqAgent::checkEndpoint(const std::string& path, uid_t uid, bool& absent)
{
    absent = false;
    struct stat folder
    {};
    const std::string folderPath = folderOf(path);
    if (::lstat(folderPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return "the folder " + folderPath + " of the agent's endpoint is missing";
    }
    const bool othersMayReplace =
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
    if ((folder.st_uid != 0 && folder.st_uid != uid) || othersMayReplace) {
        return "the folder " + folderPath + " may be changed by another user";
    }
    struct stat file
    {};
    if (::lstat(path.c_str(), &file) != 0) {
        absent = errno == ENOENT;
        return absent ? "" : "cannot examine " + path + ": " + std::strerror(errno);
    }
    if (!S_ISSOCK(file.st_mode)) {
        return path + " is not a socket";
    }
    if (file.st_uid != uid) {
        return path + " belongs to another user (uid " + std::to_string(file.st_uid) + ")";
    }
    return "";
}

AgentAnswer ZmqAgent::ask(const JobInfo& request, std::chrono::milliseconds wait)
{
    AgentAnswer answer;
    bool absent = false;
    const std::string problem = checkEndpoint(m_path, m_uid, absent);
    if (absent) {
        answer.kind = AgentAnswer::Kind::NoAgent;
        answer.reason = "the Vorda agent of " + m_user + " is not running";
        return answer;
    }
    if (!problem.empty()) {
        answer.kind = AgentAnswer::Kind::Unsafe;
        answer.reason = problem;
        return answer;
    }
    if (!somebodyListens(m_path)) {
        answer.kind = AgentAnswer::Kind::NoAgent;
        answer.reason = "the Vorda agent of " + m_user + " is not running";
        return answer;
    }
    const std::string text = request.serialize();
    if (text.size() > kMaxRequestSize) {
        answer.kind = AgentAnswer::Kind::Failed;
        answer.reason = "the request is longer than the agent takes";
        return answer;
    }
    try {
        zmq::context_t context;
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::maxmsgsize, kMaxReplySize);
        socket.set(zmq::sockopt::sndtimeo, static_cast<int>(kSlice.count()) * 10);
        socket.connect("ipc://" + m_path);
        if (!socket.send(zmq::buffer(text), zmq::send_flags::none)) {
            answer.kind = AgentAnswer::Kind::NoAnswer;
            answer.reason = "the Vorda agent of " + m_user + " did not take the request";
            return answer;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (m_stop && m_stop->load()) {
                answer.kind = AgentAnswer::Kind::Failed;
                answer.reason = "the job was stopped";
                return answer;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                answer.kind = AgentAnswer::Kind::NoAnswer;
                answer.reason = "no answer from " + m_user + " in time";
                return answer;
            }
            zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::min(left, kSlice));
            if ((item.revents & ZMQ_POLLIN) == 0) {
                continue;
            }
            zmq::message_t reply;
            if (!socket.recv(reply, zmq::recv_flags::dontwait)) {
                continue;
            }
            if (reply.size() == 0) {
                // The agent closes on peers it does not allow with an empty reply.
                answer.kind = AgentAnswer::Kind::Failed;
                answer.reason = "the Vorda agent of " + m_user + " refused the print system";
                return answer;
            }
            answer.kind = AgentAnswer::Kind::Reply;
            answer.reply = JobInfo::initWithJSON(std::string(reply.to_string_view()));
            return answer;
        }
    } catch (const zmq::error_t& e) {
        answer.kind = AgentAnswer::Kind::Failed;
        answer.reason = std::string("the exchange with the agent failed: ") + e.what();
        return answer;
    }
}

} // namespace vorda::backend
