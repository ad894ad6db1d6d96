#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorda::agent_protocol {

/// The agent reads at most this many bytes of a request; the client sends no longer one.
inline constexpr std::size_t kMaxRequestBytes = 1023;
/// The longest reply a client takes; libzmq drops a longer message.
inline constexpr std::int64_t kMaxReplyBytes = 64 * 1024;

// The record's "messageType" values.
inline constexpr std::string_view kLogin = "Login";
inline constexpr std::string_view kLoginRetry = "LoginRetry";
inline constexpr std::string_view kLoginAndPassword = "LoginAndPassword";
inline constexpr std::string_view kLoginAndPasswordRetry = "LoginAndPasswordRetry";
inline constexpr std::string_view kBrowserLink = "BrowserLink";
inline constexpr std::string_view kPrint = "Print";
inline constexpr std::string_view kCancelPrint = "CancelPrint";
/// A service ticket from the user's login (its own request and reply: KerberosTicket.h).
inline constexpr std::string_view kKerberosTicket = "KerberosTicket";

/// The socket file of a login's agent: DIR/vorda-LOGIN.
std::string endpointPath(std::string_view socketDirectory, std::string_view login);

/// The ZeroMQ address of a socket file: ipc://PATH.
std::string endpointAddress(std::string_view socketPath);

/// Connects to the socket file and closes again at once, sending nothing: 0 when a process
/// accepts connections there, else the error (ECONNREFUSED: a socket left by an agent that
/// ended).
int probeSocket(const std::string& path);

} // namespace vorda::agent_protocol
