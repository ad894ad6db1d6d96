#pragma once

#include "PrintServerConnection.h"

#include <atomic>

namespace vorda::backend {

/// Sends a document with IPP Print-Job through libcups: to ipps:// (TLS) or ipp://, with
/// requesting-user-name set to the login. The password goes out as HTTP Basic credentials
/// only when the server asks for them, once per send.
class IppPrintServer : public PrintServerConnection
{
public:
    /// `cancel` (non-zero) breaks off a connection attempt; libcups reads it as an int.
    explicit IppPrintServer(int* cancel = nullptr) : m_cancel(cancel) {}

    SendResult send(const SendRequest& request) override;

private:
    int* m_cancel;
};

} // namespace vorda::backend
