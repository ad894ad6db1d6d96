#include "TlsGate.h"

#include <gnutls/gnutls.h>

#include <cerrno>
#include <dlfcn.h>
#include <map>
#include <mutex>

namespace vorda::backend {

namespace {

// Recursive: the handshake hook holds it while the active gate decides.
std::recursive_mutex g_mutex;
TlsGate* g_active = nullptr;

} // namespace

TlsGate::TlsGate(std::string host, int port, std::vector<std::string> pins,
                 std::optional<std::string> authorities, FirstCertificates& first)
    : m_host(std::move(host)), m_port(port), m_pins(std::move(pins)),
      m_authorities(std::move(authorities)), m_first(first)
{
    const std::lock_guard lock(g_mutex);
    g_active = this;
}

TlsGate::~TlsGate()
{
    const std::lock_guard lock(g_mutex);
    if (g_active == this) {
        g_active = nullptr;
    }
}

void TlsGate::startExchange(std::chrono::steady_clock::duration limit)
{
    const std::lock_guard lock(g_mutex);
    m_deadline = std::chrono::steady_clock::now() + limit;
    m_cutOff = false;
}

bool TlsGate::expire()
{
    const std::lock_guard lock(g_mutex);
    if (std::chrono::steady_clock::now() >= m_deadline) {
        m_cutOff = true;
    }
    return m_cutOff;
}

bool TlsGate::cutOff() const
{
    const std::lock_guard lock(g_mutex);
    return m_cutOff;
}

std::optional<TlsRefusal> TlsGate::refusal() const
{
    const std::lock_guard lock(g_mutex);
    return m_refusal;
}

bool TlsGate::admit(const std::vector<std::string>& chain)
{
    CertificateVerdict verdict = checkCertificate(chain, m_host, m_port, m_pins, m_authorities);
    const std::lock_guard lock(g_mutex);
    const std::string server = m_host + ":" + std::to_string(m_port);
    const auto [first, isFirst] = m_first.emplace(server, verdict.fingerprint);
    std::optional<TlsRefusal> refused;
    if (!isFirst && first->second != verdict.fingerprint) {
        refused = TlsRefusal{TlsRefusal::Kind::Changed, verdict, first->second};
    } else if (!verdict.trusted) {
        refused = TlsRefusal{TlsRefusal::Kind::Untrusted, verdict, first->second};
    }
    if (refused && !m_refusal) {
        m_refusal = std::move(refused);
    }
    return !refused;
}

} // namespace vorda::backend

// The process's own definitions of these GnuTLS entry points come before the library's, so
// libcups calls them for every session it makes, reconnects inside its calls included.
namespace {

using vorda::backend::g_active;
using vorda::backend::g_mutex;

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool overdue()
{
    const std::lock_guard lock(g_mutex);
    return g_active && g_active->expire();
}

using Pull = gnutls_pull_func;
using Push = gnutls_push_func;
std::mutex g_transportMutex;
// By transport pointer: the reader and writer each session was given.
std::map<gnutls_transport_ptr_t, Pull> g_pulls;
std::map<gnutls_transport_ptr_t, Push> g_pushes;

ssize_t pullUntilDeadline(gnutls_transport_ptr_t transport, void* data, size_t size)
{
    Pull pull = nullptr;
    {
        const std::lock_guard lock(g_transportMutex);
        const auto found = g_pulls.find(transport);
        pull = found == g_pulls.end() ? nullptr : found->second;
    }
    if (!pull || overdue()) {
        errno = ETIMEDOUT;
        return -1;
    }
    return pull(transport, data, size);
}

ssize_t pushUntilDeadline(gnutls_transport_ptr_t transport, const void* data, size_t size)
{
    Push push = nullptr;
    {
        const std::lock_guard lock(g_transportMutex);
        const auto found = g_pushes.find(transport);
        push = found == g_pushes.end() ? nullptr : found->second;
    }
    if (!push || overdue()) {
        errno = ETIMEDOUT;
        return -1;
    }
    return push(transport, data, size);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int gnutls_handshake(gnutls_session_t session)
{
    static const auto real = next<int (*)(gnutls_session_t)>("gnutls_handshake");
    if (!real) {
        return GNUTLS_E_INTERNAL_ERROR;
    }
    if (overdue()) {
        return GNUTLS_E_TIMEDOUT;
    }
    const int status = real(session);
    if (status != GNUTLS_E_SUCCESS) {
        return status;
    }
    std::vector<std::string> chain;
    unsigned int count = 0;
    if (const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            chain.emplace_back(reinterpret_cast<const char*>(peers[i].data), peers[i].size);
        }
    }
    // Held across the check: the gate does not go away while it decides.
    const std::lock_guard lock(g_mutex);
    return g_active && g_active->admit(chain) ? GNUTLS_E_SUCCESS
                                              : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

__attribute__((visibility("default"))) void
gnutls_transport_set_pull_function(gnutls_session_t session, gnutls_pull_func pull)
{
    static const auto real =
        next<void (*)(gnutls_session_t, gnutls_pull_func)>("gnutls_transport_set_pull_function");
    {
        const std::lock_guard lock(g_transportMutex);
        g_pulls[gnutls_transport_get_ptr(session)] = pull;
    }
    if (real) {
        real(session, pull ? pullUntilDeadline : nullptr);
    }
}

__attribute__((visibility("default"))) void
gnutls_transport_set_push_function(gnutls_session_t session, gnutls_push_func push)
{
    static const auto real =
        next<void (*)(gnutls_session_t, gnutls_push_func)>("gnutls_transport_set_push_function");
    {
        const std::lock_guard lock(g_transportMutex);
        g_pushes[gnutls_transport_get_ptr(session)] = push;
    }
    if (real) {
        real(session, push ? pushUntilDeadline : nullptr);
    }
}

} // extern "C"
