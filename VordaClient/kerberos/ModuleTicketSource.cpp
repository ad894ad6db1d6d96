#include "ModuleTicketSource.h"

#include "vorda/Wipe.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <dlfcn.h>

namespace vorda::agent {

using kerberos_ticket::Reply;

/// Touched by the worker thread only, but for `loaded`; outlives the object while a call runs.
struct ModuleTicketSource::Shared
{
    std::string path;
    bool tried = false;
    // The module's; the module itself stays loaded for the process's life.
    std::unique_ptr<TicketSource> source;
    std::string error;
    std::atomic<bool> loaded{false};

    TicketSource* load()
    {
        if (!tried) {
            tried = true;
            // Local: the module's libraries resolve nothing of the agent's, nor the agent theirs.
            if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                const auto create =
                    reinterpret_cast<KerberosModuleEntry>(dlsym(module, kKerberosModuleEntry));
                source.reset(create ? create() : nullptr);
                if (!source) {
                    error = path + " has no Kerberos entry";
                }
            } else {
                const char* why = dlerror();
                error = why ? why : path;
            }
            loaded = source != nullptr;
        }
        return source.get();
    }
};

ModuleTicketSource::ModuleTicketSource(std::string modulePath, LogSink log,
                                       std::chrono::milliseconds budget)
    : m_shared(std::make_shared<Shared>()), m_log(std::move(log)), m_budget(budget),
      m_worker("vorda-kerberos")
{
    m_shared->path = std::move(modulePath);
}

ModuleTicketSource::~ModuleTicketSource() = default;

bool ModuleTicketSource::loaded() const
{
    return m_shared->loaded;
}

ActiveJob ModuleTicketSource::activeJob(const std::string& jobId, const std::string& login,
                                        int milliseconds)
{
    struct Call
    {
        ActiveJob job;
        std::string error;
    };
    auto call = std::make_shared<Call>();
    const auto result = m_worker.run(
        [shared = m_shared, call, jobId, login, milliseconds] {
            if (TicketSource* source = shared->load()) {
                call->job = source->activeJob(jobId, login, milliseconds);
            } else {
                call->error = shared->error;
            }
        },
        BoundedWorker::Clock::now() + m_budget);
    if (result != BoundedWorker::Result::Done) {
        return {{}, "the local CUPS did not answer in time"};
    }
    if (!call->error.empty()) {
        m_log("Kerberos cannot be used: " + call->error);
        return {{}, "Kerberos cannot be used in this agent"};
    }
    return std::move(call->job);
}

Reply ModuleTicketSource::ticket(const std::string& service, const std::string& host,
                                 int lifetimeSeconds)
{
    struct Call
    {
        Reply reply;
        std::string error;
        std::mutex mutex; // the caller may give up while the worker still writes
        bool abandoned = false;
        ~Call() { wipe(reply.ticket); }
    };
    auto call = std::make_shared<Call>();
    const auto result = m_worker.run(
        [shared = m_shared, call, service, host, lifetimeSeconds] {
            TicketSource* source = shared->load();
            Reply reply = source ? source->ticket(service, host, lifetimeSeconds) : Reply{};
            std::lock_guard lock(call->mutex);
            if (call->abandoned) {
                wipe(reply.ticket);
                return;
            }
            call->reply = std::move(reply);
            if (!source) {
                call->error = shared->error;
            }
        },
        BoundedWorker::Clock::now() + m_budget);
    std::lock_guard lock(call->mutex);
    if (result != BoundedWorker::Result::Done) {
        call->abandoned = true;
        Reply reply;
        reply.status = Reply::Status::NoTicket;
        reply.reason = "the Kerberos KDC did not answer in time";
        return reply;
    }
    if (!call->error.empty()) {
        m_log("Kerberos cannot be used: " + call->error);
        Reply reply;
        reply.status = Reply::Status::NoTicket;
        reply.reason = "Kerberos cannot be used in this agent";
        return reply;
    }
    return std::move(call->reply);
}

} // namespace vorda::agent
