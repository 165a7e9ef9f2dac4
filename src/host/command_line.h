#pragma once
// The program's command line, read before the application object exists, so that every answer
// works without a display: "--version" and "--help" print and exit; Qt's own options (-platform,
// -display, -style, ...) are left for QGuiApplication; anything else is refused on standard error
// with exit code 2, as command-line programs do, instead of starting a window that ignores it.

#include "platform/folder_service.h"

#include <QString>
#include <QStringList>

namespace korvalen::host {

enum class CommandLineRequest { Run, Help, Version, Refuse };

struct CommandLine {
    CommandLineRequest request = CommandLineRequest::Run;
    QString refused;  // the first argument the program does not take (Refuse only)
};

// The arguments without the program name. The first of -h/--help, -v/--version or an argument
// the program does not take decides; Qt's options and their values are passed over.
CommandLine readCommandLine(const QStringList& arguments);

QString versionText();  // "Korvalen 0.2.8\n"
// Usage, the options, and the environment variables the program reads, with the latency log's
// folder as the given layout names it.
QString helpText(platform::FolderService::Layout layout = platform::FolderService::platformLayout);
// The standard error text for a refused argument.
QString refusalText(const QString& argument);

}  // namespace korvalen::host
