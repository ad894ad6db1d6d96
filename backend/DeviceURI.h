#pragma once

#include "vorda/JobInfo.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorda::backend {

/// The print servers and resource of a device URI
///   vorda://HOST[:PORT]/RESOURCE[?failover=HOST[:PORT][,HOST[:PORT]...]]
/// e.g. vorda://a.example:631/printers/secure?failover=b.example:8631,c.example: the server
/// of the authority first, then the failover servers in the order written. A server without
/// a port is reached on 631 (IPP). The backup servers sit in the query because libcups (and
/// so lpadmin and cupsd) accepts a port only as the last thing of the authority.
///
/// Queues made before the query form keep working: an authority may still list servers
/// separated by commas (vorda://a,b:8631/q), which CUPS accepts while only the last one has
/// a port.
struct DeviceTarget
{
    /// The path sent to every server, with its leading "/": "/ipp/print".
    std::string resource;
};

/// Fills the record's servers, one addPrintServer call per server of the URI, and returns
/// the resource; std::nullopt (and a reason naming the faulty part in `error`) when the URI
/// is not of the form above. Strict: a host is a name of letters, digits, "-", "_" and ".",
/// or an IPv6 literal in brackets; a port is 1 to 5 digits in 1..65535; nothing else
/// (credentials, blanks, control characters, a second colon, a sign, a fragment, an
/// unknown query option) passes.
std::optional<DeviceTarget> addPrintServersFromDeviceURI(JobInfo& job, std::string_view uri,
                                                         std::string& error);

} // namespace vorda::backend
