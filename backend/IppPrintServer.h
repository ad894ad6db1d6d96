#pragma once

#include "PrintServerConnection.h"
#include "TlsGate.h"

#include <atomic>
#include <optional>
#include <string>

namespace vorda::backend {

/// Sends a document with IPP Print-Job through libcups: to ipps:// (TLS) or ipp://, with
/// requesting-user-name set to the login. The password goes out as HTTP Basic credentials
/// only when the server asks for them, once per send.
///
/// With TLS, the server's certificate is checked (CertificateCheck) inside every handshake
/// (TlsGate), so an untrusted one gets nothing, and a certificate other than the one the first
/// connection to that server showed ends the job's sends to it. The Basic value is set on the
/// connection by this class; libcups is given no password. Every exchange is bounded by the
/// request's silence limit and its overall limit.
class IppPrintServer : public PrintServerConnection
{
public:
    /// `cancel` (non-zero) breaks off a connection attempt; libcups reads it as an int.
    explicit IppPrintServer(int* cancel = nullptr) : m_cancel(cancel) {}

    SendResult send(const SendRequest& request) override;

    /// Trusts the authorities in this PEM file instead of the system's (tests).
    void setAuthorities(std::string pemFile) { m_authorities = std::move(pemFile); }

private:
    int* m_cancel;
    std::optional<std::string> m_authorities;
    /// One instance serves one job: what each server showed first.
    FirstCertificates m_firstCertificates;
};

} // namespace vorda::backend
