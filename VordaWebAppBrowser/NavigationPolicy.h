#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace vorda::browser {

/// Which web view asks for a navigation.
enum class NavigationOrigin
{
    MainView,  ///< the window's own view
    OtherView, ///< a page held for a window that the user's click opened empty
};

/// What happens to a navigation.
enum class NavigationDecision
{
    Load,                 ///< the asking view carries it out
    OpenInDefaultBrowser, ///< the address goes to the user's default browser; the view drops it
    Drop,                 ///< nobody gets it
};

/// What happens to a window that page content asks for.
enum class NewWindowDecision
{
    OpenInDefaultBrowser, ///< the address goes to the default browser; no page is made
    HoldForAddress,       ///< an empty window: a hidden page waits for the address its opener sets
    Drop,                 ///< nobody gets it
};

/// True for http and https addresses with a host.
bool isWebAddress(const QUrl& url);

/// The address to give the user's default browser for url: a web address as it is; a mail
/// address rebuilt from its recipient and its to, cc, bcc, subject and body fields, so that no
/// attachment or other field reaches the mail program; nothing for any other address (file,
/// custom handlers, javascript, data), which could start a local program through the
/// desktop's URL handlers.
std::optional<QUrl> handOverAddress(const QUrl& url);

/// The keep-or-hand-over decision. The main view carries out web navigations (links, forms,
/// redirects, reloads, sub-frames), shows data and blob content only inside sub-frames, never
/// loads a local file, and hands a main-frame mail address over. Any other view only passes
/// addresses on to the default browser.
NavigationDecision decideNavigation(NavigationOrigin origin, const QUrl& url, bool isMainFrame);

/// A window that page content opens reaches the default browser only when the user's click
/// opened it; a page opening windows by itself hands none over.
NewWindowDecision decideNewWindow(const QUrl& url, bool userInitiated);

/// The "url" setting: the value after the first "-url" argument; nullopt when there is none.
/// arguments[0] is the program. The value "-" means the address comes on standard input.
std::optional<QString> urlSetting(const QStringList& arguments);

/// The value of the "url" setting that sends the address through standard input.
inline const QString kUrlFromStandardInput = QStringLiteral("-");

/// The address to show for the setting: an http or https address with a host, else
/// about:blank.
QUrl addressFromSetting(const std::optional<QString>& setting);

/// The positions in arguments of every "-url" pair (both entries), so that the address is
/// never read as an engine switch.
std::vector<int> urlSettingPositions(const QStringList& arguments);

} // namespace vorda::browser
