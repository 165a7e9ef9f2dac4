#pragma once
// The application delegate's answers. Qt owns the AppKit delegate; its one answer that matters
// here and that Qt 6.4 leaves out, applicationSupportsSecureRestorableState (true: window state is
// restored only through secure coding, and macOS 14 warns at every launch without the answer), is
// added to Qt's delegate class. Closing the last window ends the program through
// QGuiApplication::quitOnLastWindowClosed instead, on every platform.

namespace korvalen::host {

// Call once the application object exists and before its event loop runs. Does nothing but on
// macOS; keeps an answer the delegate already gives.
void installAppDelegateAnswers();

}  // namespace korvalen::host
