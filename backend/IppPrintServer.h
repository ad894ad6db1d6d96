#pragma once

#include "PrintServerConnection.h"

#include <atomic>
#include <optional>
#include <string>

namespace vorda::backend {

/// Sends a document with IPP Print-Job through libcups: to ipps:// (TLS) or ipp://, with
/// requesting-user-name set to the login. The password goes out as HTTP Basic credentials
/// only when the server asks for them, once per send.
///
/// With TLS, the server's certificate is checked (CertificateCheck) on the connection before
/// the first request, again before the password is given and before the document goes: an
/// untrusted one gets nothing. Every exchange is bounded by the request's silence limit.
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
};

} // namespace vorda::backend
