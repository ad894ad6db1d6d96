#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorda {

/// A print-server entry. Writers check nothing: any host (absent and "" included) and any
/// port are stored as given. Entries are shared by reference between a record's list and
/// its active server, never copied.
class PrintServer
{
public:
    PrintServer() = default;

    const std::optional<std::string>& host() const { return m_host; }
    void setHost(std::optional<std::string> host) { m_host = std::move(host); }

    std::int32_t port() const { return m_port; }
    void setPort(std::int32_t port) { m_port = port; }

    bool isEnabled() const { return m_isEnabled; }
    void setIsEnabled(bool isEnabled) { m_isEnabled = isEnabled; }

private:
    std::optional<std::string> m_host{"localhost"};
    std::int32_t m_port{9100};
    bool m_isEnabled{true};
};

using PrintServerRef = std::shared_ptr<PrintServer>;
using PrintServerList = std::vector<PrintServerRef>;
/// The record holds its list by reference: setPrintServers shares the caller's list.
using PrintServerListRef = std::shared_ptr<PrintServerList>;

} // namespace vorda
