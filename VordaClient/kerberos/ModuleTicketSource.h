#pragma once

#include "BoundedWorker.h"
#include "LogSink.h"
#include "TicketSource.h"

#include <chrono>
#include <memory>
#include <string>

namespace vorda::agent {

/// The Kerberos module (TicketSource in vorda-kerberos.so) loaded at the first call, so an
/// agent that never hands a ticket never loads libkrb5 or libcups. The loading and every call
/// run on one worker thread of their own, and the caller waits at most the budget: a KDC or a
/// CUPS that does not answer fails the call ("did not answer in time"), and while such a call
/// has not returned, the next ones fail at once. The module stays loaded for the process's
/// life. Called from one thread at a time.
class ModuleTicketSource : public TicketSource
{
public:
    ModuleTicketSource(std::string modulePath, LogSink log,
                       std::chrono::milliseconds budget = std::chrono::seconds(15));
    ~ModuleTicketSource() override;
    ModuleTicketSource(const ModuleTicketSource&) = delete;
    ModuleTicketSource& operator=(const ModuleTicketSource&) = delete;

    ActiveJob activeJob(const std::string& jobId, const std::string& login,
                        int milliseconds) override;
    kerberos_ticket::Reply ticket(const std::string& service, const std::string& host,
                                  int lifetimeSeconds) override;

    /// Whether the module has been loaded (by a first call).
    bool loaded() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    const LogSink m_log;
    const std::chrono::milliseconds m_budget;
    BoundedWorker m_worker;
};

} // namespace vorda::agent
