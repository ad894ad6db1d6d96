// vorda-config: shows and changes the print backend's settings in the machine-wide
// preferences domain.

#include "vorda/BackendConfiguration.h"
#include "vorda/KerberosTicket.h"
#include "vorda/SyslogSystemLog.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// These values reach the shell as the process's exit status and are listed in the help text, so a
// changed number has to change there too. A refused setting, an unknown command and a wrong count
// of values all end in kExitUsage; kExitSaveFailed is kept for a valid change that could not be
// written.
constexpr int kExitOk = 0;
constexpr int kExitSaveFailed = 1;
constexpr int kExitUsage = 2;

// Short form for a call without arguments. The on/off keys, the keys that take seconds and the
// methods are spelled out by hand here, in kSettings and in printHelp(), so a new setting needs an
// entry in all three as well as a branch in apply().
constexpr const char* kUsage =
    "usage: vorda-config show | set authMethod password|login|owner|kerberos | set authText TEXT | "
    "set isWebAppEnabled|isEncryptionEnabled|isDHCPPrintRoamingEnabled on|off | "
    "set controlCommands [CMD...] | "
    "set agentWaitSeconds|printServerTimeoutSeconds|serverWaitSeconds N | "
    "set kerberosServiceName NAME | "
    "set pinnedCertificates [HOST:PORT=SHA256...]  (--help for more)";

// Spliced into the messages for an unknown key and for a `set` without a key, so it reads as the
// end of a sentence and has no full stop.
constexpr const char* kSettings =
    "authMethod, authText, isWebAppEnabled, isEncryptionEnabled, isDHCPPrintRoamingEnabled, "
    "controlCommands, agentWaitSeconds, printServerTimeoutSeconds, pinnedCertificates, "
    "serverWaitSeconds, kerberosServiceName";

void printHelp()
{
    // The text is itself the printf format and no arguments follow it, so a percent sign added to
    // it would have to be written as %%.
    std::printf(
        "Usage: vorda-config show\n"
        "  or:  vorda-config set KEY VALUE...\n"
        "Shows or changes the print backend's settings (key \"global\" of the preferences\n"
        "domain com.norvik.VordaBackend), read by every process on this machine.\n"
        "\n"
        "  show                      print the settings: the text form of the six settings\n"
        "                            on the first line, then agentWaitSeconds=N,\n"
        "                            printServerTimeoutSeconds=N, pinnedCertificates=\n"
        "                            with the pins separated by blanks and\n"
        "                            serverWaitSeconds=N and kerberosServiceName=NAME,\n"
        "                            one a line\n"
        "  show pinnedCertificates   print the pinned certificates, one a line\n"
        "  set authMethod METHOD     how a job is released: password (login and password),\n"
        "                            login (login only), owner (as the job's owner) or\n"
        "                            kerberos (a service ticket from the user's login)\n"
        "  set authText TEXT         use the method \"text\" with TEXT\n"
        "  set isWebAppEnabled on|off             switch the web app on or off\n"
        "  set isEncryptionEnabled on|off         switch encryption on or off\n"
        "  set isDHCPPrintRoamingEnabled on|off   switch print roaming on or off\n"
        "  set controlCommands [CMD...]           replace the control commands (none\n"
        "                                         clears them)\n"
        "  set agentWaitSeconds N    how long the print backend waits for the user's\n"
        "                            decision before it holds the job (1..86400, default\n"
        "                            300)\n"
        "  set printServerTimeoutSeconds N        how long a print server may stay silent\n"
        "                            in one exchange before the backend gives up on it\n"
        "                            (1..3600, default 60)\n"
        "  set serverWaitSeconds N   how long the print backend keeps trying print servers\n"
        "                            that cannot be reached or are busy before it holds the\n"
        "                            job (1..10000, default 3600)\n"
        "  set pinnedCertificates [HOST:PORT=SHA256...]   trust these certificates, one per\n"
        "                            print server, besides those the system trusts; the\n"
        "                            held job's message shows the entry to give (none\n"
        "                            clears them)\n"
        "  set kerberosServiceName NAME   the service of the print servers' tickets for\n"
        "                            the method kerberos: NAME/<server host> (letters,\n"
        "                            digits, - and _; default HTTP)\n"
        "  --help                    this text\n"
        "  --version                 the program's version\n"
        "\n"
        "'set' changes that one setting; the other stored settings keep their values, also\n"
        "when another 'set' runs at the same moment. A wrong value is refused with what is\n"
        "allowed, and nothing is saved.\n"
        "Settings file: $VORDA_PREFERENCES_DIR/com.norvik.VordaBackend.plist, by default\n"
        "/etc/norvik/com.norvik.VordaBackend.plist. Writing it needs the right to write that\n"
        "folder (usually root).\n"
        "\n"
        "Exit status: 0 success, 1 the settings could not be saved, 2 wrong usage.\n");
}

// Goes to standard error, unlike printHelp(), so that output piped from a mistaken call stays
// empty.
int usage()
{
    std::fprintf(stderr, "%s\n", kUsage);
    return kExitUsage;
}

/// One line on standard error saying what is wrong and what is allowed.
int refuse(const std::string& what)
{
    std::fprintf(stderr, "vorda-config: %s\n", what.c_str());
    return kExitUsage;
}

// Matches the two words exactly: "On", "true", "1" and the empty string give nullopt, which
// apply() turns into a refusal. The optional keeps "not a switch value" apart from a valid false.
std::optional<bool> onOff(std::string_view value)
{
    if (value == "on") {
        return true;
    }
    if (value == "off") {
        return false;
    }
    return std::nullopt;
}

// Whole decimal numbers from 1 to max, both ends included; anything else gives nullopt.
std::optional<int> secondsValue(std::string_view value, int max)
{
    int seconds = 0;
    // from_chars takes no leading blank or plus sign and reports a number too large for int as an
    // error instead of wrapping it.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The check of `end` refuses trailing text: "10s" parses as 10 but stops at the "s", one short
    // of the end. "-5" parses in full and falls to the lower bound, and an empty value already
    // fails with an error code.
    if (error != std::errc{} || end != value.data() + value.size() || seconds < 1 ||
        seconds > max) {
        return std::nullopt;
    }
    return seconds;
}

/// HOST:PORT=FINGERPRINT: a host, a port, and 32 bytes in hex (colons between them allowed).
bool isPin(std::string_view pin)
{
    // The first '=' splits address from fingerprint; a second one would land in the fingerprint
    // part and be refused there as a non-hex character.
    const std::size_t equals = pin.find('=');
    // The last colon before the '=' starts the port, so a host that has colons of its own, such as
    // [::1]:631, keeps them. Searching only the part before the '=' keeps the fingerprint's colons
    // out of it. In "print1:443=AB..." the colon is at 6 and the '=' at 10, which leaves "443" as
    // the port.
    const std::size_t colon = pin.substr(0, equals).rfind(':');
    // Both separators must be there, with at least one character of host before the colon and of
    // port after it. This has to come before the loops, whose substr arithmetic counts on valid
    // positions.
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon == 0 ||
        colon + 1 == equals) {
        return false;
    }
    // Compared with the character range rather than isdigit, so the locale plays no part and no
    // cast is needed.
    for (const char c : pin.substr(colon + 1, equals - colon - 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // Counts hex digits and skips colons: 32 bytes are 64 digits, whether written as 64 characters
    // without a break or as 95 with a colon between each pair. Upper and lower case both pass.
    std::size_t digits = 0;
    for (const char c : pin.substr(equals + 1)) {
        // The cast matters because isxdigit is undefined for a negative char, which a byte above
        // 0x7F can be.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (c != ':') {
            return false;
        }
    }
    return digits == 64;
}

// Puts the user's own text in quotes so that an empty value or one with blanks can be seen in a
// message.
std::string quoted(std::string_view value)
{
    return "\"" + std::string(value) + "\"";
}

/// The settings that take whole seconds: their key, largest value and setter.
struct SecondsSetting
{
    const char* key;
    int max;
    // A pointer to member lets one branch in apply() serve each row; it is called on the
    // configuration object given there.
    void (vorda::BackendConfiguration::*set)(int);
};
// A new setting in seconds needs a row here: the lookup, the range check, the refusal text and the
// setter call in apply() all work from the table. The limits come from BackendConfiguration, so
// they are not repeated in this tool.
constexpr SecondsSetting kSecondsSettings[] = {
    {vorda::BackendConfiguration::kAgentWaitKey, vorda::BackendConfiguration::kMaxAgentWaitSeconds,
     &vorda::BackendConfiguration::setAgentWaitSeconds},
    {vorda::BackendConfiguration::kPrintServerTimeoutKey,
     vorda::BackendConfiguration::kMaxPrintServerTimeoutSeconds,
     &vorda::BackendConfiguration::setPrintServerTimeoutSeconds},
    {vorda::BackendConfiguration::kServerWaitKey,
     vorda::BackendConfiguration::kMaxServerWaitSeconds,
     &vorda::BackendConfiguration::setServerWaitSeconds},
};

// Finds the table row for a key, or nullptr when the key is not one in seconds; callers use that
// both as a yes/no test and to reach the limit and setter. The pointer goes into a constant array
// of static lifetime, so it may be kept.
const SecondsSetting* secondsSetting(std::string_view key)
{
    for (const SecondsSetting& setting : kSecondsSettings) {
        if (key == setting.key) {
            return &setting;
        }
    }
    return nullptr;
}

/// What a setting takes, for the message that refuses a value.
std::string allowedFor(std::string_view key)
{
    if (key == "authMethod") {
        return "password, login, owner or kerberos (a fixed name: set authText TEXT)";
    }
    if (key == "authText") {
        return "one text, the name every job is released as";
    }
    // The limit is read from the same row that apply() checks against, so the message and the
    // check cannot drift apart.
    if (const SecondsSetting* seconds = secondsSetting(key)) {
        return "whole seconds from 1 to " + std::to_string(seconds->max);
    }
    if (key == vorda::BackendConfiguration::kKerberosServiceKey) {
        return "letters, digits, - and _ (at most 64), such as HTTP";
    }
    // The fallback for whatever was not matched above, so it holds only for keys already known to
    // be switches. apply() refuses unknown keys before it asks for this text.
    return "on or off";
}

// Makes a switch known to apply(). A key added here also needs its own branch at the end of
// apply(), whose last else takes it for the print roaming switch otherwise.
bool isOnOffKey(std::string_view key)
{
    return key == "isWebAppEnabled" || key == "isEncryptionEnabled" ||
           key == "isDHCPPrintRoamingEnabled";
}

/// Applies one `set`; what is wrong when the key or value is not one we know.
std::optional<std::string> apply(vorda::BackendConfiguration& configuration, std::string_view key,
                                 const std::vector<std::string>& values)
{
    // The two list settings come first because they take any number of values, none included, and
    // would fail the check for exactly one value below. An empty list is passed on and clears the
    // setting.
    if (key == "controlCommands") {
        configuration.setControlCommands(values);
        return std::nullopt;
    }
    if (key == vorda::BackendConfiguration::kPinnedCertificatesKey) {
        // Every pin is checked before the setter is called, so one bad entry among several leaves
        // the configuration as it was, and the message names the first bad one.
        for (const std::string& pin : values) {
            if (!isPin(pin)) {
                return "pinnedCertificates cannot hold " + quoted(pin) +
                       "; allowed: HOST:PORT=SHA256, the certificate's SHA-256 fingerprint in "
                       "hex (colons allowed), as the held job's message shows it";
            }
        }
        configuration.setPinnedCertificates(values);
        return std::nullopt;
    }
    // Settled before the count of values is checked, so a mistyped key is reported as unknown
    // instead of getting advice on its values. The code below relies on it: whatever reaches the
    // end must be a switch.
    const bool known = key == "authMethod" || key == "authText" || secondsSetting(key) ||
                       key == vorda::BackendConfiguration::kKerberosServiceKey || isOnOffKey(key);
    if (!known) {
        return "unknown setting " + quoted(key) + "; the settings are " + kSettings;
    }
    // Also covers `set KEY` with nothing after it, which arrives as zero values. Past this point
    // values.front() exists.
    if (values.size() != 1) {
        return std::string(key) + " takes one value (" + allowedFor(key) + "), not " +
               std::to_string(values.size());
    }
    const std::string& value = values.front();
    // Built once for the branches below that refuse a value. For `set isWebAppEnabled yes` it
    // reads: isWebAppEnabled cannot be "yes"; allowed: on or off.
    const std::string refused =
        std::string(key) + " cannot be " + quoted(value) + "; allowed: " + allowedFor(key);
    // Only the four fixed methods have a name here. The text method needs a text to go with it and
    // is reached through authText, so "text" is refused as a value.
    if (key == "authMethod") {
        if (value == "password") {
            configuration.setAuthMethodLoginAndPassword();
        } else if (value == "login") {
            configuration.setAuthMethodLogin();
        } else if (value == "owner") {
            configuration.setAuthMethodOwner();
        } else if (value == "kerberos") {
            configuration.setAuthMethodKerberos();
        } else {
            return refused;
        }
        return std::nullopt;
    }
    // Any single value is taken, the empty one included; giving the text selects the method too.
    if (key == "authText") {
        configuration.setAuthMethodText(value);
        return std::nullopt;
    }
    if (key == vorda::BackendConfiguration::kKerberosServiceKey) {
        // The rule for names lives in kerberos_ticket, next to the ticket code that vorda-request
        // shares; allowedFor() only describes it.
        if (!vorda::kerberos_ticket::isServiceName(value)) {
            return refused;
        }
        configuration.setKerberosServiceName(value);
        return std::nullopt;
    }
    if (const SecondsSetting* setting = secondsSetting(key)) {
        const auto seconds = secondsValue(value, setting->max);
        if (!seconds) {
            return refused;
        }
        (configuration.*(setting->set))(*seconds);
        return std::nullopt;
    }
    const std::optional<bool> on = onOff(value);
    if (!on) {
        return refused;
    }
    if (key == "isWebAppEnabled") {
        configuration.setWebAppEnabled(*on);
    } else if (key == "isEncryptionEnabled") {
        configuration.setEncryptionEnabled(*on);
    } else {
        // Can only be isDHCPPrintRoamingEnabled: isOnOffKey() admits three keys and the other two
        // are handled above.
        configuration.setDHCPPrintRoamingEnabled(*on);
    }
    return std::nullopt;
}

} // namespace

// Help and version are answered before a configuration object exists. After that, show loads and
// prints, while set loads, applies one change in memory and saves only if apply() found nothing
// wrong.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the sole argument; `set authText --help` therefore stores that text.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        printHelp();
        return kExitOk;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("vorda-config %s\n", VORDA_VERSION);
        return kExitOk;
    }
    if (args.empty()) {
        return usage();
    }

    // The store's diagnostic lines go to the system log only; the terminal gets our own.
    vorda::BackendConfiguration configuration(
        std::make_shared<vorda::SyslogSystemLog>(/*alsoStandardError=*/false));

    if (args[0] == "show") {
        const bool pinsOnly =
            args.size() == 2 && args[1] == vorda::BackendConfiguration::kPinnedCertificatesKey;
        // When this is true there are at least two arguments, which makes args[1] in the message
        // valid.
        if (args.size() != 1 && !pinsOnly) {
            return refuse("show takes nothing after it, or pinnedCertificates, not " +
                          quoted(args[1]));
        }
        configuration.load();
        if (pinsOnly) {
            for (const std::string& pin : configuration.pinnedCertificates()) {
                std::printf("%s\n", pin.c_str());
            }
            return kExitOk;
        }
        // The text form holds the six settings it was made for; the others follow, one a line.
        std::string pins;
        for (const std::string& pin : configuration.pinnedCertificates()) {
            // The blank goes before each pin but the first, so the joined line neither starts nor
            // ends with one and is empty when there are no pins.
            pins += (pins.empty() ? "" : " ") + pin;
        }
        // The order of the lines is the one the help text promises. Each name is the key constant
        // that `set` accepts, so a printed key can be typed back as it stands.
        std::printf("%s\n%s=%d\n%s=%d\n%s=%s\n%s=%d\n%s=%s\n",
                    configuration.getAsDefaultsString().c_str(),
                    vorda::BackendConfiguration::kAgentWaitKey, configuration.agentWaitSeconds(),
                    vorda::BackendConfiguration::kPrintServerTimeoutKey,
                    configuration.printServerTimeoutSeconds(),
                    vorda::BackendConfiguration::kPinnedCertificatesKey, pins.c_str(),
                    vorda::BackendConfiguration::kServerWaitKey, configuration.serverWaitSeconds(),
                    vorda::BackendConfiguration::kKerberosServiceKey,
                    configuration.kerberosServiceName().c_str());
        return kExitOk;
    }
    if (args[0] != "set") {
        return refuse("unknown command " + quoted(args[0]) +
                      "; the commands are show and set (see --help)");
    }
    // Guards both args[1] and the iterator args.begin() + 2 below. With exactly two arguments the
    // list of values is empty, which is valid for the list settings.
    if (args.size() < 2) {
        return refuse(std::string("set needs a setting and its value; the settings are ") +
                      kSettings);
    }

    // Loading comes before the change, so the setter works on the stored settings and not on a
    // freshly made object.
    configuration.load();
    const std::vector<std::string> values(args.begin() + 2, args.end());
    // Returning here skips save(), which is how a refused value leaves the settings file
    // untouched.
    if (const auto wrong = apply(configuration, args[1], values)) {
        return refuse(*wrong);
    }
    if (!configuration.save()) {
        // The path and the reason are taken from the domain right after the failed save, to tell
        // the user which file could not be written.
        const vorda::PreferencesDomain& domain = configuration.domain();
        std::fprintf(stderr, "vorda-config: could not save the settings to %s (%s)\n",
                     domain.path().c_str(), domain.lastError().c_str());
        return kExitSaveFailed;
    }
    return kExitOk;
}
