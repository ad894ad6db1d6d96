#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda::backend {

/// Whether a print server's certificate may hear a password and a document.
struct CertificateVerdict
{
    bool trusted = false;
    /// The server certificate's SHA-256 fingerprint, "AB:CD:..." (empty without one).
    std::string fingerprint;
    /// Why it is not trusted (empty when trusted).
    std::string reason;
};

/// Checks the certificate chain a TLS server presented (DER, the server's own first): it is
/// trusted when it chains to the trusted authorities and names `host` (a DNS name or an IP
/// address, "[...]" for IPv6 taken off), or when `pins` holds "HOST:PORT=FINGERPRINT" for
/// this server with the server certificate's SHA-256 fingerprint. The authorities are the
/// system's, or those in the PEM file `authorities` (tests).
CertificateVerdict checkCertificate(const std::vector<std::string>& chain, std::string_view host,
                                    int port, const std::vector<std::string>& pins,
                                    const std::optional<std::string>& authorities = std::nullopt);

/// The pin entry for a server and a fingerprint: "HOST:PORT=FINGERPRINT".
std::string pinEntry(std::string_view host, int port, std::string_view fingerprint);

} // namespace vorda::backend
