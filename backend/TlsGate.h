#pragma once

#include "CertificateCheck.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorda::backend {

/// Why the gate failed a TLS session.
struct TlsRefusal
{
    enum class Kind
    {
        Untrusted, ///< the certificate fails the check
        Changed,   ///< another certificate than the first connection to this server showed
    };
    Kind kind = Kind::Untrusted;
    CertificateVerdict verdict;
    /// The fingerprint the first connection to this server showed.
    std::string firstFingerprint;
};

/// The server certificates each "HOST:PORT" showed on its first connection, for one job.
using FirstCertificates = std::map<std::string, std::string>;

/// While a gate lives, every TLS handshake the process makes (libcups's reconnects inside its
/// own calls included) is checked before it completes: the peer's certificate must pass
/// checkCertificate for this server and be the one the first connection to it showed, or the
/// handshake fails and nothing is written on the session. Once the exchange's deadline has
/// passed, the sending thread's socket reads and writes fail (plain connections too). Without
/// a gate, every handshake fails.
/// One gate at a time.
class TlsGate
{
public:
    TlsGate(std::string host, int port, std::vector<std::string> pins,
            std::optional<std::string> authorities, FirstCertificates& first);
    ~TlsGate();
    TlsGate(const TlsGate&) = delete;
    TlsGate& operator=(const TlsGate&) = delete;

    /// An exchange begins: it ends at the latest after `limit`.
    void startExchange(std::chrono::steady_clock::duration limit);
    /// For the hooks: whether the deadline has passed; if so, the gate cut the exchange off.
    bool expire();
    /// Whether the calling thread is the one that made the gate (the one that sends).
    bool sendsOnThisThread() const;
    /// Whether a handshake, read or write failed for the deadline.
    bool cutOff() const;
    /// The first session the gate failed, if any.
    std::optional<TlsRefusal> refusal() const;

    /// For the handshake hook: whether the session's peer chain (DER) may go on.
    bool admit(const std::vector<std::string>& chain);

private:
    std::string m_host;
    int m_port;
    std::vector<std::string> m_pins;
    std::optional<std::string> m_authorities;
    FirstCertificates& m_first;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::optional<TlsRefusal> m_refusal;
    bool m_cutOff = false;
    std::thread::id m_thread = std::this_thread::get_id();
};

} // namespace vorda::backend
