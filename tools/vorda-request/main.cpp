// vorda-request: sends one request to a user's agent, as the print backend does, and prints
// the reply.
#include "vorda/AgentClient.h"
#include "vorda/AgentProtocol.h"
#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/KerberosTicket.h"
#include "vorda/SyslogSystemLog.h"
#include "vorda/Utf8.h"
#include "vorda/Wipe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The numbers are the process's exit status and are explained one by one in kUsageText, so both
// must change together. Most map to one outcome of AgentClient::exchange(); kNoTicket stands for a
// readable ticket reply that carries no ticket.
enum ExitCode
{
    kOk = 0,
    kUsage = 2,
    kNoReply = 3,
    kRefused = 4,
    kFailed = 5,
    kUnsafe = 6,
    kGone = 7,
    kNoAgent = 8,
    kNoTicket = 9,
};

/// As long as the print backend waits for a user's decision by default.
constexpr int kDefaultTimeoutSeconds = vorda::BackendConfiguration::kDefaultAgentWaitSeconds;

// %MAX% and %TIMEOUT% are marks that usageText() fills in, so print this text through that
// function. Each mark must stay in the text exactly once: a missing one makes the replacement
// throw, and a second one would be left as it is.
const char* kUsageText =
    "Usage: vorda-request [options]\n"
    "Sends one request to the agent at ipc://DIR/vorda-USER and prints the reply.\n"
    "\n"
    "  --type TYPE            messageType (default Login)\n"
    "  --job-id ID            jobId; without one the record is sent as its type alone\n"
    "                         (the wire format stops at the first absent messageType or\n"
    "                         jobId), so give one with --login or --browser-link\n"
    "  --login NAME           login\n"
    "  --password TEXT        password (seen by every local user in the process list;\n"
    "                         prefer --password-stdin)\n"
    "  --password-stdin       read the password from standard input: its first line, or\n"
    "                         everything up to the end without a line feed; at most %MAX%\n"
    "                         bytes of UTF-8 text without NUL\n"
    "  --browser-link URL     browserLink\n"
    "  --raw TEXT             send TEXT as it stands instead of a built record\n"
    "  --ticket HOST          ask for a Kerberos service ticket for the job given with\n"
    "                         --job-id on the print server HOST (its full name), as the\n"
    "                         print backend does; --login gives the job's user (default\n"
    "                         the agent's user); prints who the ticket is for, when it\n"
    "                         ends and its size, or why there is none\n"
    "  --service NAME         the ticket's service (default: the backend's setting\n"
    "                         kerberosServiceName, HTTP unless set)\n"
    "  --show-ticket          with --ticket: print the ticket too, in base64 (it lets\n"
    "                         whoever reads it print as the user until it ends)\n"
    "  --user NAME            whose agent (default: the caller's login)\n"
    "  --socket-dir DIR       folder of the agent's socket (default /tmp)\n"
    "  --timeout SECONDS      give up after this long (default %TIMEOUT%, as long as the\n"
    "                         print backend waits by default)\n"
    "  --help, --version\n"
    "\n"
    "Exit codes: 0 reply printed; 2 wrong command line; 3 no reply in time; 4 the agent\n"
    "refused this peer (empty reply); 5 other failure; 6 not sent: the socket, its folder\n"
    "or the process behind it is not the user's own; 7 the agent ended or dropped the\n"
    "connection before it answered; 8 no agent: nothing listens at the socket; 9 the\n"
    "agent handed no ticket (--ticket).\n"
    "Control characters in the reply (but line feed and tab) are printed as \\uXXXX, bytes\n"
    "that are not UTF-8 as \\xHH.\n";

// Goes by the real uid of the process, not by an environment variable. The name is copied because
// getpwuid returns storage that a later passwd lookup, such as the one in main(), may overwrite.
std::optional<std::string> callerLogin()
{
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_name) {
        return std::nullopt;
    }
    return std::string(entry->pw_name);
}

/// The longest password taken from standard input; a request is at most
/// agent_protocol::kMaxRequestBytes.
constexpr std::size_t kMaxStdinPassword = 1000;

// Takes the numbers from the constants the code itself uses, so the help cannot state another
// limit or default than the one in force.
std::string usageText()
{
    std::string text = kUsageText;
    for (const auto& [mark, value] : {std::pair<std::string, int>{"%MAX%", kMaxStdinPassword},
                                      {"%TIMEOUT%", kDefaultTimeoutSeconds}}) {
        // Replaces the mark in place; find() is not checked, because the text above is known to
        // hold both marks.
        text.replace(text.find(mark), mark.size(), std::to_string(value));
    }
    return text;
}

// The complaint comes first and the whole usage text after it, both on standard error. Returns the
// exit code so that callers can write `return usageError(...)`.
int usageError(const std::string& message)
{
    std::cerr << "vorda-request: " << message << "\n" << usageText();
    return kUsage;
}

/// Turns the terminal's echo off while a password is typed on it; no-op for a pipe or file.
class EchoOff
{
public:
    EchoOff()
    {
        // The current modes are saved before anything changes. When standard input is not a
        // terminal, or its modes cannot be read, m_active stays false and the destructor does
        // nothing.
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &m_saved) == 0) {
            termios quiet = m_saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH also throws away input typed but not yet read, so a password has to be
            // typed after this point. m_active records whether the change was accepted, and so
            // whether there is something to undo.
            m_active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff()
    {
        if (m_active) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_saved);
            // The user's Enter was not echoed, so the cursor is still on the same line. The line
            // break goes to standard error to keep it out of the printed reply.
            std::fputs("\n", stderr);
        }
    }
    // A copy would restore the terminal and print the line break a second time.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios m_saved{};
    bool m_active = false;
};

/// Reads the password from standard input: up to the first line feed (a carriage return
/// before it is dropped too) or the end of the input. Stops reading as soon as the input
/// cannot be a password, so an endless stream is refused rather than read to its end.
/// Returns the error text, or nothing when `password` holds the password.
std::optional<std::string> readPasswordFromStdin(std::string& password)
{
    // Lives until the function returns, so the echo comes back on the error paths too.
    const EchoOff echoOff;
    // The loop stores at most kMaxStdinPassword + 1 bytes, so the string never has to grow;
    // growing would leave a copy of the password's start in freed memory.
    password.reserve(kMaxStdinPassword + 2);
    for (;;) {
        char byte = 0;
        // One byte at a time, so nothing after the first line feed is taken from a pipe that
        // another program may go on reading.
        const ssize_t n = read(STDIN_FILENO, &byte, 1);
        // A signal that interrupts the read is no error; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::string("cannot read the password from standard input: ") +
                   std::strerror(errno);
        }
        // Must come before the NUL test: at the end of the input `byte` still holds its initial
        // zero and would pass for a NUL. Input that ends at once gives an empty password, which is
        // accepted.
        if (n == 0 || byte == '\n') {
            break;
        }
        if (byte == '\0') {
            return std::string("the password on standard input contains a NUL byte");
        }
        // Lets one byte more than the limit in, since that byte may be the carriage return of a
        // CRLF ending. With the limit of 1000, 1000 characters plus CR LF are accepted, while a
        // 1002nd byte that is not the line feed is refused here.
        if (password.size() > kMaxStdinPassword) {
            return "the password on standard input is longer than " +
                   std::to_string(kMaxStdinPassword) + " bytes";
        }
        password.push_back(byte);
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    // Catches the one case the loop lets through: 1001 bytes whose last one was not a carriage
    // return.
    if (password.size() > kMaxStdinPassword) {
        return "the password on standard input is longer than " +
               std::to_string(kMaxStdinPassword) + " bytes";
    }
    // Checked on the complete text, as a character of several bytes arrives in separate reads.
    if (!vorda::isValidUtf8(password)) {
        return std::string("the password on standard input is not UTF-8 text");
    }
    return std::nullopt;
}

// Declared ahead because main() stands before the helpers that print the reply. Both unnamed
// namespace blocks are the same one within this source file, so the definition below matches.
int exchange(const vorda::AgentClient& client, const std::string& request, int timeoutMs,
             bool ticket, bool showTicket);

} // namespace

// Reads all options first, then checks how they combine, settles the user, reads the password and
// builds the request. Only then is the agent contacted. The record and the request string both can
// hold the password, so each is wiped as soon as it has served.
int main(int argc, char** argv)
{
    vorda::JobInfo record;
    // The default, which a later --type overwrites.
    record.setMessageType("Login");
    std::optional<std::string> raw;
    std::optional<std::string> user;
    std::string socketDir = "/tmp";
    int timeoutMs = kDefaultTimeoutSeconds * 1000;

    bool passwordFromStdin = false;
    bool passwordGiven = false;
    std::optional<std::string> ticketHost;
    std::optional<std::string> service;
    bool showTicket = false;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name == "--help" || name == "-h") {
            std::cout << usageText();
            return kOk;
        }
        if (name == "--version") {
            std::cout << "vorda-request " << VORDA_VERSION << "\n";
            return kOk;
        }
        if (name == "--password-stdin") {
            passwordFromStdin = true;
            continue;
        }
        if (name == "--show-ticket") {
            showTicket = true;
            continue;
        }
        // An option that takes a value must be in this list and have a branch in the chain below.
        // Without the list entry it is refused as unknown before its value is looked at.
        static const std::vector<std::string> withValue = {
            "--type", "--job-id",     "--login",   "--password", "--browser-link", "--raw",
            "--user", "--socket-dir", "--timeout", "--ticket",   "--service"};
        if (std::find(withValue.begin(), withValue.end(), name) == withValue.end()) {
            return usageError(name.rfind("-", 0) == 0 ? "unknown option " + name
                                                      : "unknown argument \"" + name + "\"");
        }
        if (i + 1 >= args.size()) {
            return usageError(name + " needs a value");
        }
        // Moves the index on, so the loop does not read the value as an option. The value is taken
        // as it stands even if it begins with a dash: `--login --raw` sets the login to "--raw".
        const std::string& value = args[++i];
        if (name == "--type") {
            record.setMessageType(value);
        } else if (name == "--job-id") {
            record.setJobId(value);
        } else if (name == "--login") {
            record.setLogin(value);
        } else if (name == "--password") {
            record.setPassword(value);
            passwordGiven = true;
        } else if (name == "--browser-link") {
            record.setBrowserLink(value);
        } else if (name == "--raw") {
            raw = value;
        } else if (name == "--ticket") {
            ticketHost = value;
        } else if (name == "--service") {
            service = value;
        } else if (name == "--user") {
            user = value;
        } else if (name == "--socket-dir") {
            socketDir = value;
        } else if (name == "--timeout") {
            // Fractions are allowed: "0.5" becomes 500 ms, and anything under a millisecond is cut
            // to 0.
            double seconds = -1;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), seconds);
            // Written so that "nan" fails too: converting it to int is undefined.
            if (error != std::errc{} || end != value.data() + value.size() ||
                !(seconds >= 0 && seconds <= 86400)) {
                return usageError("--timeout takes a number of seconds, not \"" + value + "\"");
            }
            // The range check above keeps this within int: 86400 seconds are 86,400,000 ms.
            timeoutMs = static_cast<int>(seconds * 1000);
        } else {
            return usageError("unknown argument \"" + name + "\"");
        }
    }
    // The combinations are checked after the loop so that the order of the options makes no
    // difference.
    if (passwordFromStdin && passwordGiven) {
        return usageError("give either --password or --password-stdin, not both");
    }
    // With --raw the record is not sent, so the password would be read and then go nowhere.
    if (passwordFromStdin && raw) {
        return usageError("--password-stdin has no record to go into with --raw");
    }
    if (!ticketHost && (service || showTicket)) {
        return usageError("--service and --show-ticket go with --ticket");
    }
    // A ticket request is built from the job, login, host and service alone, so these options
    // would be dropped silently if they were let through.
    if (ticketHost && (raw || passwordGiven || passwordFromStdin || record.browserLink())) {
        return usageError("--ticket sends a ticket request: no --raw, password or browser link");
    }
    if (!user) {
        user = callerLogin();
        if (!user) {
            std::cerr << "vorda-request: the caller's uid has no login name; use --user\n";
            return kFailed;
        }
    }
    // The name becomes part of the socket's path, where a slash would lead into another folder.
    if (user->empty() || user->find('/') != std::string::npos) {
        return usageError("--user takes a login name");
    }
    // Read only after the option checks, so a wrong command line fails before the user is made to
    // type a password.
    if (passwordFromStdin) {
        std::string password;
        if (const auto error = readPasswordFromStdin(password)) {
            // The reader may have stored part of the password before it met the error.
            vorda::wipe(password);
            std::cerr << "vorda-request: " << *error << "\n";
            return kUsage;
        }
        record.setPassword(std::move(password));
        vorda::wipe(password);
    }
    // The agent must run as the user whose socket this is: the same checks as the backend's.
    const passwd* owner = ::getpwnam(user->c_str());
    // The client needs the uid to compare with, so nothing is sent for a user the system cannot
    // look up. The entry is used straight away, before another lookup could overwrite it.
    if (!owner) {
        std::cerr << "vorda-request: no user " << *user << " on this machine\n";
        return kFailed;
    }
    const vorda::AgentClient client(vorda::agent_protocol::endpointPath(socketDir, *user),
                                    owner->pw_uid, *user);
    // Text given with --raw goes out unchanged, and what was set in the record then has no effect.
    std::string request = raw ? *raw : record.serialize();
    if (ticketHost) {
        // The backend's settings are read only when they are needed: --service wins over the
        // stored name and spares the load.
        if (!service) {
            vorda::BackendConfiguration configuration(
                std::make_shared<vorda::SyslogSystemLog>(/*alsoStandardError=*/false));
            configuration.load();
            service = configuration.kerberosServiceName();
        }
        // Absent values get a stand-by here: a missing job id becomes an empty one, left for
        // isValid() to judge, and a missing login becomes the agent's user.
        const vorda::kerberos_ticket::Request ticketRequest{
            record.jobId().value_or(""), record.login().value_or(*user), *ticketHost, *service};
        if (!vorda::kerberos_ticket::isValid(ticketRequest)) {
            return usageError("--ticket needs --job-id with the job's number, the server's full "
                              "host name (not an address) and a service name of letters, "
                              "digits, - and _");
        }
        // Replaces the serialized record; from here on both kinds of request take the same way.
        request = vorda::kerberos_ticket::serialize(ticketRequest);
    }
    // The request already holds its own copy of what is to be sent, so the record's password is no
    // longer needed while the program waits for the agent.
    record.wipePassword();
    const int status = exchange(client, request, timeoutMs, ticketHost.has_value(), showTicket);
    // Must wait until exchange() is back, which takes the string by reference.
    vorda::wipe(request);
    return status;
}

namespace {

/// The reply as it may go to a terminal: control characters (C0 but line feed and tab, DEL,
/// C1) written as \u00HH and bytes that are not UTF-8 as \xHH, so no reply can drive the
/// terminal; the agent's replies (JSON over several lines) stay as they are.
std::string escapeControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Room for the longest escape, a backslash, "u" and four hex digits, plus the closing NUL: 7
    // of the 8 bytes.
    char hex[8];
    for (std::size_t pos = 0; pos < text.size();) {
        const vorda::Utf8CodePoint point = vorda::decodeUtf8At(text, pos);
        if (!point.valid) {
            std::snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(text[pos]));
            out += hex;
        } else if ((point.value < 0x20 && point.value != '\n' && point.value != '\t') ||
                   (point.value >= 0x7F && point.value < 0xA0)) {
            std::snprintf(hex, sizeof(hex), "\\u%04X", static_cast<unsigned>(point.value));
            out += hex;
        } else {
            out.append(text.substr(pos, point.length));
        }
        pos += point.length;
    }
    return out;
}

/// Sends the request and prints the reply; returns the exit code.
/// Seconds as a person writes them: "1", "0.5".
std::string secondsText(int milliseconds)
{
    char text[32];
    // %g drops zeros at the end: 500 gives "0.5" and 300000 gives "300". It keeps six significant
    // digits, enough for the largest timeout, 86400.
    std::snprintf(text, sizeof(text), "%g", milliseconds / 1000.0);
    return text;
}

/// A ticket reply in words; the ticket itself only when asked for.
int showTicketReply(std::string& text, bool showTicket)
{
    using vorda::kerberos_ticket::Reply;
    std::optional<Reply> reply = vorda::kerberos_ticket::parseReply(text);
    // The raw reply can contain the ticket, so it is wiped right after parsing and before the
    // first return. The parsed reply is what the rest works with.
    vorda::wipe(text);
    if (!reply) {
        std::cerr << "vorda-request: the agent's answer is not a ticket reply\n";
        return kFailed;
    }
    // NoTicket and the remaining status differ only in the word printed; both end in kNoTicket.
    // The reason was written by the agent and is therefore escaped before it is shown.
    if (reply->status != Reply::Status::Ticket) {
        std::cout << (reply->status == Reply::Status::NoTicket ? "no ticket: " : "refused: ")
                  << escapeControls(reply->reason) << "\n";
        return kNoTicket;
    }
    // Stays "?" when gmtime_r cannot represent the end time.
    char ends[32] = "?";
    const std::time_t end = static_cast<std::time_t>(reply->endTime);
    std::tm utc{};
    if (gmtime_r(&end, &utc)) {
        // UTC with a closing Z, so the output does not depend on the machine's time zone. An end
        // time of 0 would show as 1970-01-01T00:00:00Z.
        std::strftime(ends, sizeof(ends), "%Y-%m-%dT%H:%M:%SZ", &utc);
    }
    std::cout << "ticket for job " << escapeControls(reply->jobId) << " as "
              << escapeControls(reply->client) << ", ends " << ends << ", " << reply->ticket.size()
              << " bytes\n";
    if (showTicket) {
        // The base64 text is as good as the ticket itself, so this copy is wiped after printing
        // too.
        std::string encoded = vorda::kerberos_ticket::toBase64(reply->ticket);
        std::cout << encoded << "\n";
        vorda::wipe(encoded);
    }
    // Comes last because the size and the encoding above still read the ticket.
    vorda::wipe(reply->ticket);
    return kOk;
}

// Turns each outcome into one message and one exit code. Failures of the exchange are told on
// standard error, which leaves standard output to the agent's reply.
int exchange(const vorda::AgentClient& client, const std::string& request, int timeoutMs,
             bool ticket, bool showTicket)
{
    // Not const, because the reply inside is wiped once it has been shown.
    vorda::AgentExchange result = client.exchange(request, std::chrono::milliseconds(timeoutMs));
    const std::string& where = client.socketPath();
    switch (result.outcome) {
    case vorda::AgentExchange::Outcome::Reply: {
        if (ticket) {
            // Hands over the reply by reference; showTicketReply() wipes it.
            return showTicketReply(result.reply, showTicket);
        }
        std::string shown = escapeControls(result.reply);
        // The escaped text is a second copy of the reply, so each of the two is wiped when it is
        // done with.
        vorda::wipe(result.reply);
        std::cout << shown << "\n";
        vorda::wipe(shown);
        return kOk;
    }
    case vorda::AgentExchange::Outcome::NoAnswer:
        std::cerr << "vorda-request: no answer from the agent at " << where << " in "
                  << secondsText(timeoutMs) << " s\n";
        return kNoReply;
    case vorda::AgentExchange::Outcome::NoAgent:
        std::cerr << "vorda-request: no agent at " << where << " (" << result.reason << ")\n";
        return kNoAgent;
    case vorda::AgentExchange::Outcome::Refused:
        std::cerr << "vorda-request: the agent at " << where << " refused this peer\n";
        return kRefused;
    case vorda::AgentExchange::Outcome::Gone:
        std::cerr << "vorda-request: " << result.reason << "\n";
        return kGone;
    case vorda::AgentExchange::Outcome::Unsafe:
        std::cerr << "vorda-request: not sent: " << result.reason << "\n";
        return kUnsafe;
    // Catches the outcomes without a code of their own; one added to AgentExchange ends here as
    // kFailed until it gets a case.
    default:
        std::cerr << "vorda-request: " << where << ": " << result.reason << "\n";
        return kFailed;
    }
}

} // namespace
