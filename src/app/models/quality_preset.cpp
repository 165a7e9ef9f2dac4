#include "quality_preset.h"

#include "models/session_screen_texts.h"

namespace korvalen {

const std::vector<QualityPreset>& qualityPresets() {
    const SessionScreenTexts& texts = sessionScreenTexts();
    static const std::vector<QualityPreset> presets{
        {QStringLiteral("sharp"), texts.presetSharp, 3840, 2160, 60, 12000000, 4000000, 24000000},
        {QStringLiteral("balanced"), texts.presetBalanced, 2560, 1440, 60, 8000000, 2500000, 16000000},
        {QStringLiteral("smooth"), texts.presetSmooth, 1920, 1080, 30, 3000000, 1000000, 6000000},
    };
    return presets;
}

const QualityPreset* findQualityPreset(const QString& key) {
    for (const QualityPreset& preset : qualityPresets())
        if (preset.key == key) return &preset;
    return nullptr;
}

}  // namespace korvalen
