#pragma once

// A setting of the pedal's five controls, as the screenshot tool pictures
// it and the editor tests compare it.

#include "PluginProcessor.h"

#include <utility>

struct PedalSetting
{
    float onOff, sustain, tone, level, mode;
};

// Sets the parameters as a host would send them; the attachments pass them
// on to the controls, and the editor paints from those.
inline void applyPedalSetting (VaskGrunProcessor& processor, const PedalSetting& setting)
{
    const std::pair<const char*, float> values[] = {
        { "ONOFF", setting.onOff },
        { "SUSTAIN", setting.sustain },
        { "TONE", setting.tone },
        { "LEVEL", setting.level },
        { "MODE", setting.mode },
    };

    for (const auto& [id, value] : values)
    {
        auto* parameter = processor.parameterState.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }
}
