#pragma once
// The two answers the program gives on its command line, "--version" and "--help", in the manner
// of desktop programs. They are looked for before the application object exists, so they work
// without a display, and every other argument is left as it is: QGuiApplication takes its own
// options (-platform, -display, -style, ...) and the program ignores the rest.

#include "platform/folder_service.h"

#include <QString>
#include <QStringList>

namespace korvalen::host {

enum class CommandLineRequest { Run, Help, Version };

// The first of -h/--help and -v/--version among the arguments (without the program name) before
// a "--"; Run when there is none.
CommandLineRequest commandLineRequest(const QStringList& arguments);

QString versionText();  // "Korvalen 0.2.8\n"
// Usage, the options, and the environment variables the program reads, with the latency log's
// folder as the given layout names it.
QString helpText(platform::FolderService::Layout layout = platform::FolderService::platformLayout);

}  // namespace korvalen::host
