#pragma once
// The three fixed video quality presets the user can ask the agent for.

#include <QString>

#include <vector>

namespace korvalen {

struct QualityPreset {
    QString key;    // also sent as "preset"
    QString label;  // shown in the quality menu
    int maxWidth;
    int maxHeight;
    int fps;
    qint64 bitrate;
    qint64 minBitrate;
    qint64 maxBitrate;
};

// "sharp", "balanced", "smooth": the order of the menu.
const std::vector<QualityPreset>& qualityPresets();

// nullptr for a key that is not in the table.
const QualityPreset* findQualityPreset(const QString& key);

}  // namespace korvalen
