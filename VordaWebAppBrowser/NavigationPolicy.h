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
    OtherView, ///< a view made for a window that page content asked for
};

/// What happens to a navigation.
enum class NavigationDecision
{
    Load,                 ///< the asking view carries it out
    OpenInDefaultBrowser, ///< the address goes to the user's default browser; the view drops it
    Drop,                 ///< nobody gets it
};

/// True for the addresses that may leave the program for the user's default browser:
/// http and https with a host, and mailto with a recipient part. Any other scheme (file,
/// custom handlers, javascript, data) could start a local program through the desktop's
/// URL handlers.
bool isSafeToHandOver(const QUrl& url);

/// True for schemes the web engine shows in the window itself.
bool isShownInView(const QUrl& url);

/// The keep-or-hand-over decision. The main view keeps every navigation it can show
/// (links, forms, redirects, reloads, sub-frames); a main-frame mailto goes to the default
/// browser. Any other view only passes safe addresses on to the default browser.
NavigationDecision decideNavigation(NavigationOrigin origin, const QUrl& url, bool isMainFrame);

/// The "url" setting: the value after the first "-url" argument; nullopt when there is none.
/// arguments[0] is the program.
std::optional<QString> urlSetting(const QStringList& arguments);

/// The address to show for the setting: a valid absolute address, else about:blank.
QUrl addressFromSetting(const std::optional<QString>& setting);

/// The positions in arguments of every "-url" pair (both entries), so that the address is
/// never read as an engine switch.
std::vector<int> urlSettingPositions(const QStringList& arguments);

} // namespace vorda::browser
