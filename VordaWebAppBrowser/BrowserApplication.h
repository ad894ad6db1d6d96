#pragma once

#include <memory>

class QWebEngineProfile;

namespace vorda::browser {

/// Turns the web engine's sandbox off when running as root (the engine refuses to start
/// otherwise) and says so on standard error. Call before the application object exists.
void disableSandboxWhenRoot();

/// Makes mail addresses a scheme of the engine's own, so that their navigations reach the
/// navigation policy instead of the engine's hand-over to the desktop. Call once, before the
/// application object exists.
void registerMailScheme();

/// The program's profile: off the record, so nothing is kept between runs, and without the
/// engine's own hand-over of unknown schemes to the desktop's URL handlers.
std::unique_ptr<QWebEngineProfile> createProfile();

/// The program: application object, profile, window and delegate, then the event loop until
/// the window closes. Returns the exit code.
int runBrowserApplication(int argc, char** argv);

} // namespace vorda::browser
