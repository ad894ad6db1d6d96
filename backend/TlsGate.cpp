#include "TlsGate.h"

#include <gnutls/gnutls.h>

#include <cerrno>
#include <dlfcn.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>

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

bool TlsGate::sendsOnThisThread() const
{
    return std::this_thread::get_id() == m_thread;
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

// The process's own definitions of these entry points (GnuTLS's handshake, the socket calls)
// come before the libraries', so libcups calls them for every connection it makes,
// reconnects inside its calls included.
namespace {

using vorda::backend::g_active;
using vorda::backend::g_mutex;

template <typename Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

/// Whether this thread sends through the active gate and its deadline has passed.
bool overdue()
{
    const std::lock_guard lock(g_mutex);
    return g_active && g_active->sendsOnThisThread() && g_active->expire();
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

// libcups reads and writes its connections, plain or under TLS, with these: once the deadline
// has passed they fail on the thread that sends, however busy the server keeps the line.
__attribute__((visibility("default"))) ssize_t recv(int fd, void* data, size_t size, int flags)
{
    static const auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (!real || overdue()) {
        errno = real ? ETIMEDOUT : ENOSYS;
        return -1;
    }
    return real(fd, data, size, flags);
}

__attribute__((visibility("default"))) ssize_t send(int fd, const void* data, size_t size,
                                                    int flags)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (!real || overdue()) {
        errno = real ? ETIMEDOUT : ENOSYS;
        return -1;
    }
    return real(fd, data, size, flags);
}

} // extern "C"
