#pragma once

#include "vorda/JobInfo.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorda::backend {

/// The print servers and resource of a device URI
/// vorda://HOST[:PORT][,HOST[:PORT]...]/RESOURCE, e.g. vorda://a.example:631,b.example/ipp/print.
/// Servers are tried in the order written. A server without a port is reached on 631 (IPP).
struct DeviceTarget
{
    /// The path sent to every server, with its leading "/": "/ipp/print".
    std::string resource;
};

/// Fills the record's servers through addPrintServerByURI, one call per server of the URI,
/// and returns the resource; std::nullopt (and a reason in `error`) when the URI is not of
/// the form above or names no server or no resource. Hosts and the resource may hold no
/// white space, control characters or "@" (no credentials in a device URI, which every user
/// can read with lpstat -v).
std::optional<DeviceTarget> addPrintServersFromDeviceURI(JobInfo& job, std::string_view uri,
                                                         std::string& error);

} // namespace vorda::backend
