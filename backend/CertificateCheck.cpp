/*
 * Decides whether a server's certificate is trusted, by pin first and by authorities second.
 * checkCertificate parses the DER chain, fingerprints the first certificate and accepts it at once
 * when a pin matches. Otherwise it fills a trust list and has GnuTLS verify the chain, the host
 * name and the server purpose. The verdict starts out untrusted, so a step that fails only has to
 * set a reason and return.
 */
#include "CertificateCheck.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cctype>
#include <memory>

namespace vorda::backend {

namespace {

// Owns the parsed certificates, so every early return in checkCertificate frees them.
struct CertificateList
{
    std::vector<gnutls_x509_crt_t> items;
    ~CertificateList()
    {
        for (gnutls_x509_crt_t crt : items) {
            gnutls_x509_crt_deinit(crt);
        }
    }
};

struct TrustList
{
    gnutls_x509_trust_list_t list = nullptr;
    ~TrustList()
    {
        if (list) {
            // The 1 also frees the authorities loaded into the list, not just the list.
            gnutls_x509_trust_list_deinit(list, 1);
        }
    }
};

/// Upper-case hex digits only: "ab:cd" and "ABCD" compare equal.
std::string digitsOnly(std::string_view fingerprint)
{
    std::string digits;
    for (const char c : fingerprint) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return digits;
}

bool sameHost(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Looks for a pin whose part before the first '=' equals host and port, ignoring case, and whose
// rest has the same hex digits. For host "print.example" and port 443, the pin
// "Print.Example:443=ab:cd..." matches a fingerprint "AB:CD:..." when all digits agree. Entries
// without '=' are skipped.
bool pinned(const std::vector<std::string>& pins, std::string_view host, int port,
            std::string_view fingerprint)
{
    const std::string server = std::string(host) + ":" + std::to_string(port);
    const std::string wanted = digitsOnly(fingerprint);
    for (const std::string& pin : pins) {
        const std::size_t equals = pin.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string_view entry(pin);
        // A SHA-256 digest is 32 bytes, so 64 hex digits; without the length test an empty
        // fingerprint would match a pin with nothing after '='.
        if (sameHost(entry.substr(0, equals), server) &&
            digitsOnly(entry.substr(equals + 1)) == wanted && wanted.size() == 64) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string pinEntry(std::string_view host, int port, std::string_view fingerprint)
{
    return std::string(host) + ":" + std::to_string(port) + "=" + std::string(fingerprint);
}

CertificateVerdict checkCertificate(const std::vector<std::string>& chain, std::string_view host,
                                    int port, const std::vector<std::string>& pins,
                                    const std::optional<std::string>& authorities)
{
    CertificateVerdict verdict;
    if (chain.empty()) {
        verdict.reason = "the server showed no certificate";
        return verdict;
    }
    CertificateList certificates;
    for (const std::string& der : chain) {
        gnutls_x509_crt_t crt = nullptr;
        if (gnutls_x509_crt_init(&crt) < 0) {
            verdict.reason = "out of memory";
            return verdict;
        }
        // Stored before the import, so that a certificate that fails to parse is freed too.
        certificates.items.push_back(crt);
        gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                             static_cast<unsigned>(der.size())};
        if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0) {
            verdict.reason = "the server's certificate cannot be read";
            return verdict;
        }
    }

    unsigned char digest[32];
    std::size_t digestSize = sizeof(digest);
    if (gnutls_x509_crt_get_fingerprint(certificates.items.front(), GNUTLS_DIG_SHA256, digest,
                                        &digestSize) < 0 ||
        digestSize != sizeof(digest)) {
        verdict.reason = "the server's certificate has no fingerprint";
        return verdict;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < digestSize; ++i) {
        if (i > 0) {
            verdict.fingerprint += ':';
        }
        // High half first: byte 0x3F gives "3F".
        verdict.fingerprint += kHex[digest[i] >> 4];
        verdict.fingerprint += kHex[digest[i] & 0xF];
    }
    // A match settles the verdict before any authority is loaded, so a pinned self-signed
    // certificate passes.
    if (pinned(pins, host, port, verdict.fingerprint)) {
        verdict.trusted = true;
        return verdict;
    }

    TrustList trust;
    if (gnutls_x509_trust_list_init(&trust.list, 0) < 0) {
        verdict.reason = "out of memory";
        return verdict;
    }
    const int added =
        authorities ? gnutls_x509_trust_list_add_trust_file(trust.list, authorities->c_str(),
                                                            nullptr, GNUTLS_X509_FMT_PEM, 0, 0)
                    : gnutls_x509_trust_list_add_system_trust(trust.list, 0, 0);
    if (added < 0) {
        verdict.reason =
            std::string("the trusted authorities cannot be read: ") + gnutls_strerror(added);
        return verdict;
    }
    // "[::1]" becomes "::1" for the name check. The pin lookup above used the host with its
    // brackets, so a pin for such a host needs them too.
    std::string name(host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    // Size 0 tells GnuTLS that the value is a NUL-terminated string, which a string_view does not
    // promise; name must therefore stay alive and unchanged until the verification returns.
    gnutls_typed_vdata_st data[2] = {
        {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(name.data()), 0},
        {GNUTLS_DT_KEY_PURPOSE_OID,
         reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0},
    };
    unsigned status = 0;
    const int checked = gnutls_x509_trust_list_verify_crt2(
        trust.list, certificates.items.data(), static_cast<unsigned>(certificates.items.size()),
        data, 2, 0, &status, nullptr);
    // A negative return means the check could not be carried out; a certificate that was checked
    // and rejected shows up as bits in status instead.
    if (checked < 0) {
        verdict.reason =
            std::string("the certificate cannot be checked: ") + gnutls_strerror(checked);
        return verdict;
    }
    if (status == 0) {
        verdict.trusted = true;
        return verdict;
    }
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0 &&
        text.data) {
        verdict.reason = reinterpret_cast<const char*>(text.data);
        gnutls_free(text.data);
    } else {
        verdict.reason = "the certificate is not trusted";
    }
    return verdict;
}

} // namespace vorda::backend
