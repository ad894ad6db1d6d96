#pragma once

namespace vorda::agent {

/// Keeps the text of password fields out of accessibility events. Qt reports every change of
/// a QLineEdit's text to the accessibility bus with the text itself, even in the password echo
/// modes, so each typed character would reach every program of the user that listens there.
/// Once installed, such events of a field whose echo mode is not Normal carry one mask
/// character per character instead: a screen reader still learns that, and how much, the
/// content changed. Every other event passes unchanged. Installed once per process, on the
/// GUI thread; later calls do nothing.
void installPasswordEventGuard();

} // namespace vorda::agent
