/*
 * Takes memory, descriptor and CPU readings of the running process from /proc and picks values out
 * of WebRTC statistics objects. Nothing is cached, so the difference between two calls is what the
 * work between them used. A reading that fails gives -1 or 0 instead of an error.
 */
#include "support/figures.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace korvalen::test {

namespace {

// The number after `key` on its line of a /proc file, or -1.
long procValue(const QString& path, const char* key) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return -1;
    // "VmRSS:   1234 kB" loses its key and the blanks around the rest, and the first word left
    // gives 1234.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key)) return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLong();
    return -1;
}

}  // namespace

long statusValue(const char* key) { return procValue(QStringLiteral("/proc/self/status"), key); }

long pssKb() { return procValue(QStringLiteral("/proc/self/smaps_rollup"), "Pss:"); }

long openFiles() {
    return long(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

double cpuSeconds() {
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly)) return 0;
    // The name may itself hold spaces and parentheses, so the fields are counted from the last
    // closing one.
    const QByteArray stat = file.readAll();
    // After the name in parentheses: fields 14 and 15 of the line, utime and stime.
    const auto fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // fields[0] is field 3 of the line, so fields 14 and 15 are fields[11] and fields[12].
    if (fields.size() < 13) return 0;
    // The times are in clock ticks: 250 + 50 ticks at 100 a second give 3.0.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

double number(const nlohmann::ordered_json& values, const char* name) {
    const auto it = values.find(name);
    return it != values.end() && it->is_number() ? it->get<double>() : 0.0;
}

nlohmann::ordered_json inboundVideo(const webrtc::RTCStatsReport& report) {
    for (const webrtc::RTCStats& stats : report)
        if (stats.type == QLatin1String("inbound-rtp") && stats.values.value("kind", std::string()) == "video") return stats.values;
    return nlohmann::ordered_json::object();
}

}  // namespace korvalen::test
