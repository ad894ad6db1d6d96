// vorda-config: shows and changes the print backend's settings in the machine-wide
// preferences domain.

#include "vorda/BackendConfiguration.h"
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

constexpr int kExitOk = 0;
constexpr int kExitSaveFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: vorda-config show | set authMethod password|login|owner | set authText TEXT | "
    "set isWebAppEnabled|isEncryptionEnabled|isDHCPPrintRoamingEnabled on|off | "
    "set controlCommands [CMD...]  (--help for more)";

void printHelp()
{
    std::printf(
        "Usage: vorda-config show\n"
        "  or:  vorda-config set KEY VALUE...\n"
        "Shows or changes the print backend's settings (key \"global\" of the preferences\n"
        "domain com.norvik.VordaBackend), read by every process on this machine.\n"
        "\n"
        "  show                      print the settings as one line\n"
        "  set authMethod METHOD     how a job is released: password (login and password),\n"
        "                            login (login only) or owner (as the job's owner)\n"
        "  set authText TEXT         use the method \"text\" with TEXT\n"
        "  set isWebAppEnabled on|off             switch the web app on or off\n"
        "  set isEncryptionEnabled on|off         switch encryption on or off\n"
        "  set isDHCPPrintRoamingEnabled on|off   switch print roaming on or off\n"
        "  set controlCommands [CMD...]           replace the control commands (none\n"
        "                                         clears them)\n"
        "  set agentWaitSeconds N    how long the print backend waits for the user's\n"
        "                            decision before it holds the job (1..86400, default\n"
        "                            300; not part of 'show')\n"
        "  set printServerTimeoutSeconds N        how long a print server may stay silent\n"
        "                            in one exchange before the backend gives up on it\n"
        "                            (1..3600, default 60; not part of 'show')\n"
        "  set pinnedCertificates [HOST:PORT=SHA256...]   trust these certificates, one per\n"
        "                            print server, besides those the system trusts; the\n"
        "                            held job's message shows the entry to give (none\n"
        "                            clears them; not part of 'show')\n"
        "  show pinnedCertificates   print the pinned certificates, one a line\n"
        "  --help                    this text\n"
        "  --version                 the program's version\n"
        "\n"
        "'set' changes that one setting; the other stored settings keep their values, also\n"
        "when another 'set' runs at the same moment.\n"
        "Settings file: $VORDA_PREFERENCES_DIR/com.norvik.VordaBackend.plist, by default\n"
        "/etc/norvik/com.norvik.VordaBackend.plist. Writing it needs the right to write that\n"
        "folder (usually root).\n"
        "\n"
        "Exit status: 0 success, 1 the settings could not be saved, 2 wrong usage.\n");
}

int usage()
{
    std::fprintf(stderr, "%s\n", kUsage);
    return kExitUsage;
}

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

std::optional<int> secondsValue(std::string_view value, int max)
{
    int seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc{} || end != value.data() + value.size() || seconds < 1 ||
        seconds > max) {
        return std::nullopt;
    }
    return seconds;
}

/// HOST:PORT=FINGERPRINT: a host, a port, and 32 bytes in hex (colons between them allowed).
bool isPin(std::string_view pin)
{
    const std::size_t equals = pin.find('=');
    const std::size_t colon = pin.substr(0, equals).rfind(':');
    if (equals == std::string_view::npos || colon == std::string_view::npos || colon == 0 ||
        colon + 1 == equals) {
        return false;
    }
    for (const char c : pin.substr(colon + 1, equals - colon - 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    std::size_t digits = 0;
    for (const char c : pin.substr(equals + 1)) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else if (c != ':') {
            return false;
        }
    }
    return digits == 64;
}

/// Applies one `set`; false when the key or value is not one we know.
bool apply(vorda::BackendConfiguration& configuration, std::string_view key,
           const std::vector<std::string>& values)
{
    if (key == "controlCommands") {
        configuration.setControlCommands(values);
        return true;
    }
    if (key == vorda::BackendConfiguration::kPinnedCertificatesKey) {
        for (const std::string& pin : values) {
            if (!isPin(pin)) {
                return false;
            }
        }
        configuration.setPinnedCertificates(values);
        return true;
    }
    if (values.size() != 1) {
        return false;
    }
    const std::string& value = values.front();
    if (key == "authMethod") {
        if (value == "password") {
            configuration.setAuthMethodLoginAndPassword();
        } else if (value == "login") {
            configuration.setAuthMethodLogin();
        } else if (value == "owner") {
            configuration.setAuthMethodOwner();
        } else {
            return false;
        }
        return true;
    }
    if (key == "authText") {
        configuration.setAuthMethodText(value);
        return true;
    }
    if (key == vorda::BackendConfiguration::kAgentWaitKey) {
        const auto seconds = secondsValue(value, vorda::BackendConfiguration::kMaxAgentWaitSeconds);
        if (seconds) {
            configuration.setAgentWaitSeconds(*seconds);
        }
        return seconds.has_value();
    }
    if (key == vorda::BackendConfiguration::kPrintServerTimeoutKey) {
        const auto seconds =
            secondsValue(value, vorda::BackendConfiguration::kMaxPrintServerTimeoutSeconds);
        if (seconds) {
            configuration.setPrintServerTimeoutSeconds(*seconds);
        }
        return seconds.has_value();
    }
    const std::optional<bool> on = onOff(value);
    if (!on) {
        return false;
    }
    if (key == "isWebAppEnabled") {
        configuration.setWebAppEnabled(*on);
    } else if (key == "isEncryptionEnabled") {
        configuration.setEncryptionEnabled(*on);
    } else if (key == "isDHCPPrintRoamingEnabled") {
        configuration.setDHCPPrintRoamingEnabled(*on);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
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

    if (args[0] == "show" && args.size() == 2 &&
        args[1] == vorda::BackendConfiguration::kPinnedCertificatesKey) {
        configuration.load();
        for (const std::string& pin : configuration.pinnedCertificates()) {
            std::printf("%s\n", pin.c_str());
        }
        return kExitOk;
    }
    if (args[0] == "show" && args.size() == 1) {
        configuration.load();
        std::printf("%s\n", configuration.getAsDefaultsString().c_str());
        return kExitOk;
    }
    if (args[0] != "set" || args.size() < 2) {
        return usage();
    }

    configuration.load();
    const std::vector<std::string> values(args.begin() + 2, args.end());
    if (!apply(configuration, args[1], values)) {
        return usage();
    }
    if (!configuration.save()) {
        const vorda::PreferencesDomain& domain = configuration.domain();
        std::fprintf(stderr, "vorda-config: could not save the settings to %s (%s)\n",
                     domain.path().c_str(), domain.lastError().c_str());
        return kExitSaveFailed;
    }
    return kExitOk;
}
