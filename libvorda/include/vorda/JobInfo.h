#pragma once

#include "vorda/PrintServer.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {

class BackendConfiguration;
class LoggingFacility;

using OptString = std::optional<std::string>;
/// The print backend's argument vector; std::nullopt is an absent vector.
using ArgumentVector = std::optional<std::vector<std::string>>;

/// The record of one print job and the JSON message of the agent/backend exchange.
/// Every field starts absent (std::nullopt), which stays distinct from "". The record
/// has no lock: one thread at a time.
class JobInfo
{
public:
    /// Plain construction: every field absent, no server list.
    JobInfo() = default;

    /// From the backend's argument vector (elements 1..6: jobId, login, title, copies,
    /// options, jobFile; "" where the vector is shorter). An absent vector gives the bare
    /// record.
    static JobInfo initWithArguments(const ArgumentVector& arguments);
    /// From one JSON message: the top-level members "messageType", "jobId", "login",
    /// "password" and "browserLink"; every other key is ignored. Never throws.
    ///
    /// A value that is a JSON string is stored as is. A number is stored as its text
    /// (integers in plain decimal form, e.g. 42 -> "42"; other numbers as written, e.g.
    /// "1.50"), so a numeric job id survives. null, true/false, objects and arrays leave
    /// the field absent. When a key occurs more than once, the last occurrence counts.
    ///
    /// Every field stays absent when the text is absent, is not one complete JSON text, is
    /// not valid UTF-8, has an array or a scalar at the top level, or nests deeper than
    /// kMaxJSONDepth levels. A NUL byte ends the text (a C terminator sent along is harmless).
    static JobInfo initWithJSON(const OptString& text);
    /// Nesting limit of initWithJSON; a message proper has depth 1.
    static constexpr int kMaxJSONDepth = 512;
    /// Element `index`, or "" when the index is not below the element count.
    static std::string argumentByIndex(const ArgumentVector& arguments, std::size_t index);

    /// The pretty-printed JSON message: messageType, jobId, login, password, browserLink,
    /// stopping before the first absent messageType or jobId ("" for the other three).
    /// Invalid UTF-8 in a field is written as U+FFFD instead of throwing, so the text is
    /// always valid JSON; the record is not changed.
    std::string serialize() const;

    // Print-server routing. The adding operations append to printServers and do nothing
    // when the record has no list.
    void addPrintServer(const OptString& host, std::int32_t port);
    void addPrintServers(const std::vector<std::string>& hosts);
    /// "scheme://host[:port][/queue[/...]]": split at every "/" (empty pieces count). Stores
    /// the whole URI in printServerURI, adds the host of piece 2 (port: see parsePort, 9100
    /// without ":"), and sets queue to piece 3 when there is one. A bracketed IPv6 literal
    /// ("[::1]:631") gives the address without brackets, with the port after "]:". A URI of
    /// fewer than three pieces is only stored in printServerURI; an absent one changes nothing.
    void addPrintServerByURI(const OptString& uri);
    /// Reads a port like C's integer conversion: leading white space, an optional sign, then
    /// decimal digits up to the first other character; 0 without digits; clamped to the
    /// 32-bit limits.
    static std::int32_t parsePort(std::string_view text);
    /// Chooses the first enabled entry of printServers (clearing any earlier choice).
    bool selectValidPrintServer();
    std::int32_t getPrintServerPort() const;
    OptString getPrintServerHost() const;

    /// Whether the title begins with one of the configured control commands. Reads the
    /// backend configuration afresh on every call (the standard system log, the process's
    /// logging facility).
    bool isControlCommand() const;
    /// The same test against a configuration the caller has loaded; "Received file with
    /// name: %@" goes to `facility`. The configuration is read, not loaded again.
    bool isControlCommand(const BackendConfiguration& configuration,
                          LoggingFacility& facility) const;

    // Readers and writers.
    const OptString& jobId() const { return m_jobId; }
    void setJobId(OptString v) { m_jobId = std::move(v); }
    const OptString& login() const { return m_login; }
    void setLogin(OptString v) { m_login = std::move(v); }
    const OptString& password() const { return m_password; }
    void setPassword(OptString v) { m_password = std::move(v); }
    /// Overwrites the password's bytes and leaves it absent.
    void wipePassword() noexcept;
    const OptString& card() const { return m_card; }
    void setCard(OptString v) { m_card = std::move(v); }
    const OptString& note() const { return m_note; }
    void setNote(OptString v) { m_note = std::move(v); }
    const OptString& queue() const { return m_queue; }
    void setQueue(OptString v) { m_queue = std::move(v); }
    const OptString& title() const { return m_title; }
    void setTitle(OptString v) { m_title = std::move(v); }
    const OptString& domain() const { return m_domain; }
    void setDomain(OptString v) { m_domain = std::move(v); }
    const OptString& machineName() const { return m_machineName; }
    void setMachineName(OptString v) { m_machineName = std::move(v); }
    const OptString& copies() const { return m_copies; }
    void setCopies(OptString v) { m_copies = std::move(v); }
    const OptString& options() const { return m_options; }
    void setOptions(OptString v) { m_options = std::move(v); }
    const OptString& jobFile() const { return m_jobFile; }
    void setJobFile(OptString v) { m_jobFile = std::move(v); }
    const OptString& code() const { return m_code; }
    void setCode(OptString v) { m_code = std::move(v); }
    const OptString& messageType() const { return m_messageType; }
    void setMessageType(OptString v) { m_messageType = std::move(v); }
    const OptString& messageContent() const { return m_messageContent; }
    void setMessageContent(OptString v) { m_messageContent = std::move(v); }
    const OptString& printServerURI() const { return m_printServerURI; }
    void setPrintServerURI(OptString v) { m_printServerURI = std::move(v); }
    const OptString& browserLink() const { return m_browserLink; }
    void setBrowserLink(OptString v) { m_browserLink = std::move(v); }
    /// Absent (nullptr) unless the record was made from an argument vector.
    const PrintServerListRef& printServers() const { return m_printServers; }
    void setPrintServers(PrintServerListRef v) { m_printServers = std::move(v); }
    /// One of the entries of printServers, or nullptr.
    const PrintServerRef& activePrintServer() const { return m_activePrintServer; }
    void setActivePrintServer(PrintServerRef v) { m_activePrintServer = std::move(v); }

private:
    OptString m_jobId;
    OptString m_login;
    OptString m_password;
    OptString m_card;
    OptString m_note;
    OptString m_queue;
    OptString m_title;
    OptString m_domain;
    OptString m_machineName;
    OptString m_copies;
    OptString m_options;
    OptString m_jobFile;
    OptString m_code;
    OptString m_messageType;
    OptString m_messageContent;
    OptString m_printServerURI;
    OptString m_browserLink;
    PrintServerListRef m_printServers;
    PrintServerRef m_activePrintServer;
};

} // namespace vorda
