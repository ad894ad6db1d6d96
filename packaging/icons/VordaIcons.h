#pragma once

#include <QIcon>
#include <QPalette>

namespace vorda::icons {

/// Theme names of the icons (hicolor: scalable/apps and scalable/status).
inline constexpr const char* kApplicationIconName = "com.norvik.VordaClient";
/// A dark glyph, for light panels.
inline constexpr const char* kTrayIconDarkName = "com.norvik.VordaClient-tray-dark";
/// A light glyph, for dark panels.
inline constexpr const char* kTrayIconLightName = "com.norvik.VordaClient-tray-light";

/// The application icon from the icon theme, or the copy in the resources.
QIcon applicationIcon();

/// The tray icon that stands out on a panel drawn with `palette`: the light glyph when its
/// window colour is dark. Named after the theme icon, so a tray host that takes icons by name
/// draws it at its own size.
QIcon trayIcon(const QPalette& palette);

} // namespace vorda::icons
