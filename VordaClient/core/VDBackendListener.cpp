#include "VDBackendListener.h"

#include "TicketRequests.h"

#include "vorda/Wipe.h"

#include <unistd.h>

namespace vorda::agent {

namespace {

/// The login and password a "Print" notification carries, in any of the forms a window may
/// post the record in.
std::optional<std::pair<OptString, OptString>> credentialsOf(const std::any& object)
{
    // any_cast matches the exact stored type, so a pointer to const and a pointer to non-const
    // need separate branches. A mismatch gives null instead of throwing, and a stored null pointer
    // ends up as "no credentials" too.
    const JobInfo* record = nullptr;
    if (const auto* value = std::any_cast<JobInfo>(&object)) {
        record = value;
    } else if (const auto* pointer = std::any_cast<const JobInfo*>(&object)) {
        record = *pointer;
    } else if (const auto* pointer = std::any_cast<JobInfo*>(&object)) {
        record = *pointer;
    } else if (const auto* shared = std::any_cast<std::shared_ptr<JobInfo>>(&object)) {
        record = shared->get();
    } else if (const auto* sharedConst = std::any_cast<std::shared_ptr<const JobInfo>>(&object)) {
        record = sharedConst->get();
    }
    if (!record) {
        return std::nullopt;
    }
    return std::make_pair(record->login(), record->password());
}

} // namespace

/// The prompt lives on the main thread; queued steps reach it through a weak reference, so
/// a step that runs after the listener is gone does nothing.
struct VDBackendListener::WindowState
{
    // Called by a ShowWindow step that finds no prompt. The prompt it makes is kept for later
    // requests; if it returns null, the next ShowWindow tries again.
    CredentialPromptFactory factory;
    std::unique_ptr<CredentialPrompt> prompt;
};

// m_endpoint is built from m_settings and m_log, so both must stay declared before it in the
// class.
VDBackendListener::VDBackendListener(ListenerSettings settings, MainQueue& mainQueue,
                                     NotificationCenter& notifications,
                                     CredentialPromptFactory promptFactory, LogSink log)
    : m_settings(std::move(settings)), m_mainQueue(mainQueue), m_notifications(notifications),
      m_log(std::move(log)), m_window(std::make_shared<WindowState>()),
      m_endpoint(m_settings, m_log)
{
    m_window->factory = std::move(promptFactory);
    // launchBrowser() calls the launcher unchecked, and calling an empty std::function throws.
    if (!m_settings.launcher) {
        m_settings.launcher = spawnDetached;
    }
}

VDBackendListener::~VDBackendListener()
{
    // Must happen while all members are alive: the record and its mutex are declared after
    // m_endpoint and so are destroyed before it, yet the endpoint's callbacks use them.
    close();
}

// Reached from the loop thread and from main-queue steps, so the sink has to cope with calls from
// both.
void VDBackendListener::log(const std::string& line) const
{
    if (m_log) {
        m_log(line);
    }
}

JobInfo VDBackendListener::jobInfo() const
{
    std::lock_guard lock(m_recordMutex);
    return m_jobInfo;
}

BindResult VDBackendListener::bind()
{
    BindResult result = m_endpoint.bind();
    if (!result.ok()) {
        return result;
    }
    {
        std::lock_guard lock(m_recordMutex);
        m_jobInfo = JobInfo();
        m_awaitedRequest.reset();
    }
    m_observerTokens.push_back(
        m_notifications.addObserver(kCancelPrintNotification, [this](const Notification& n) {
            receiveCancelPrintNotification(n);
        }));
    m_observerTokens.push_back(m_notifications.addObserver(
        kPrintNotification, [this](const Notification& n) { receivePrintNotification(n); }));
    return result;
}

void VDBackendListener::run()
{
    m_endpoint.run(
        [this](RequestId request, const std::string& bytes) { handleRequest(request, bytes); },
        [this](RequestId request) { handlePeerGone(request); });
}

void VDBackendListener::close()
{
    for (const auto token : m_observerTokens) {
        m_notifications.removeObserver(token);
    }
    m_observerTokens.clear();
    // A credential request still waiting for the user stays unanswered: the user decided
    // nothing, and the peer sees the connection end and holds the job, to be released once
    // the agent runs again. Only the user's Cancel cancels a job.
    bool owed = false;
    {
        std::lock_guard lock(m_recordMutex);
        owed = m_awaitedRequest.has_value();
        m_awaitedRequest.reset();
        m_jobInfo.wipePassword();
    }
    if (owed) {
        log("The listener closes: the waiting credential request is left unanswered, so its "
            "job is held");
    }
    m_endpoint.close();
}

void VDBackendListener::sendMessage(const JobInfo& record)
{
    RequestId request = 0;
    {
        std::lock_guard lock(m_recordMutex);
        request = m_currentRequest;
    }
    m_endpoint.reply(request, record.serialize());
}

void VDBackendListener::handleRequest(RequestId request, const std::string& bytes)
{
    if (auto ticketReply = answerTicketRequest(bytes, m_settings.ticketRequests)) {
        // Answered at once; the record of a credential request in hand stays as it is.
        m_endpoint.reply(request, std::move(*ticketReply));
        return;
    }
    RequestOutcome outcome =
        agent::handleRequest(textFromMessage(bytes), m_settings.localeIdentifier);
    if (outcome.replyOwed()) {
        if (const auto refusal = refusalForPeer(outcome.record)) {
            // Answered, so the endpoint moves on; the peer holds its job.
            log("Refused a credential request for job " +
                outcome.record.jobId().value_or("(none)") + " from uid " +
                std::to_string(m_endpoint.requestPeerUid().value_or(static_cast<uid_t>(-1))) +
                ": " + *refusal);
            outcome.record.wipePassword();
            m_endpoint.reply(request, std::string());
            return;
        }
    }
    {
        std::lock_guard lock(m_recordMutex);
        m_jobInfo = std::move(outcome.record);
        m_currentRequest = request;
        m_awaitedRequest.reset();
        if (outcome.replyOwed()) {
            m_awaitedRequest = request;
            m_leftRequest = 0;
        }
    }
    if (outcome.logLine) {
        log(*outcome.logLine);
    }
    if (outcome.replyOwed()) {
        queueSteps(outcome.steps, request);
        return;
    }
    if (outcome.reply) {
        m_endpoint.reply(request, std::move(*outcome.reply));
    }
    if (outcome.launch) {
        launchBrowser(*outcome.launch);
    }
}

std::optional<std::string> VDBackendListener::refusalForPeer(const JobInfo& record) const
{
    const auto peer = m_endpoint.requestPeerUid();
    if (peer && *peer == m_settings.ownUid.value_or(getuid())) {
        // The user's own processes (vorda-request) may ask for any job.
        return std::nullopt;
    }
    // Another peer (a CUPS filter runs as lp too) could make up a job to phish with: the
    // window opens only for a job of this user that a vorda queue is printing now.
    if (!m_settings.checkForeignRequest) {
        return "no way to ask CUPS about the job";
    }
    return m_settings.checkForeignRequest(record.jobId().value_or(""));
}

void VDBackendListener::launchBrowser(const LaunchRequest& request)
{
    const LaunchResult result = m_settings.launcher(m_settings.browserPath, request);
    if (!result.started) {
        log("Cannot start the browser " + m_settings.browserPath + ": " + result.error);
    }
}

void VDBackendListener::handlePeerGone(RequestId request)
{
    std::string jobId;
    {
        std::lock_guard lock(m_recordMutex);
        if (m_awaitedRequest != request) {
            return;
        }
        m_awaitedRequest.reset();
        m_jobInfo.wipePassword();
        jobId = m_jobInfo.jobId().value_or("(none)");
        m_leftRequest = request;
        m_leftJobId = jobId;
    }
    log("The backend stopped waiting for an answer for job " + jobId +
        "; its credential window is closed");
    std::weak_ptr<WindowState> weak = m_window;
    m_mainQueue.dispatchAsync([weak] {
        const auto window = weak.lock();
        if (window && window->prompt) {
            window->prompt->closeWindow();
        }
    });
}

bool VDBackendListener::isWaiting(RequestId serial) const
{
    std::lock_guard lock(m_recordMutex);
    return m_awaitedRequest == serial;
}

void VDBackendListener::queueSteps(const std::vector<WindowStep>& steps, RequestId serial)
{
    std::weak_ptr<WindowState> weak = m_window;
    for (const WindowStep step : steps) {
        m_mainQueue.dispatchAsync([this, weak, step, serial] {
            const auto window = weak.lock();
            if (!window) {
                return;
            }
            // A request whose peer left before its window came up shows nothing.
            if (serial != 0 && !isWaiting(serial)) {
                return;
            }
            bool refill = true;
            if (step == WindowStep::ShowWindow && !window->prompt) {
                // A new prompt fills in the remembered credentials itself when first shown.
                refill = false;
                if (window->factory) {
                    window->prompt = window->factory();
                }
                if (!window->prompt) {
                    // Without a window nobody can decide: cancel, so the peer is answered.
                    log("No credential window could be created; the job is cancelled");
                    decide(kCancelPrintNotification, serial, completeCancel);
                    return;
                }
            }
            if (step == WindowStep::ShowWindow && window->prompt) {
                window->prompt->setJobId(currentJobId());
                window->prompt->setRequest(serial);
            }
            if (window->prompt) {
                performWindowStep(*window->prompt, step, refill);
            }
        });
    }
}

std::optional<std::string> VDBackendListener::currentJobId() const
{
    std::lock_guard lock(m_recordMutex);
    return m_jobInfo.jobId();
}

// Uses serial 0, as do the three operations below, so the window appears even when no request is
// waiting; decide() then ignores whatever the user chooses in it.
void VDBackendListener::showLoginWindow()
{
    queueSteps(windowSteps(std::string(agent_protocol::kLogin)));
}

void VDBackendListener::showLoginRetryWindow()
{
    queueSteps(windowSteps(std::string(agent_protocol::kLoginRetry)));
}

void VDBackendListener::showLoginAndPasswordWindow()
{
    queueSteps(windowSteps(std::string(agent_protocol::kLoginAndPassword)));
}

void VDBackendListener::showLoginAndPasswordRetryWindow()
{
    queueSteps(windowSteps(std::string(agent_protocol::kLoginAndPasswordRetry)));
}

void VDBackendListener::decide(const std::string& name, RequestId request,
                               const std::function<std::string(JobInfo&)>& complete)
{
    std::string reply;
    RequestId answered = 0;
    {
        std::lock_guard lock(m_recordMutex);
        answered = request != 0 ? request : m_awaitedRequest.value_or(0);
        if (!m_awaitedRequest || *m_awaitedRequest != answered) {
            std::string why = "no request is waiting for one";
            if (m_awaitedRequest) {
                why = "request " + std::to_string(answered) + " is no longer waiting";
            }
            if (m_leftRequest != 0 && (request == 0 || request == m_leftRequest)) {
                why += " (the backend of job " + m_leftJobId + " stopped waiting)";
            }
            log("Ignored a \"" + name + "\" decision: " + why);
            return;
        }
        m_awaitedRequest.reset();
        reply = complete(m_jobInfo);
        // The reply carries the password now; the record need not keep it.
        m_jobInfo.wipePassword();
    }
    m_endpoint.reply(answered, std::move(reply));
    vorda::wipe(reply);
}

void VDBackendListener::receivePrintNotification(const Notification& notification)
{
    auto credentials = credentialsOf(notification.object);
    if (!credentials) {
        log("A \"Print\" notification carried no credentials; replying with empty ones");
        credentials.emplace();
    }
    decide(kPrintNotification, notification.request, [&](JobInfo& current) {
        return completePrint(current, credentials->first, credentials->second);
    });
}

void VDBackendListener::receiveCancelPrintNotification(const Notification& notification)
{
    decide(kCancelPrintNotification, notification.request, completeCancel);
}

} // namespace vorda::agent
