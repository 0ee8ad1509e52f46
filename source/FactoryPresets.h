#pragma once

#include <array>

/** The factory presets: the one table from which the build writes both the
    LV2 presets in the bundle and the VST3 .vstpreset files. The plug-in
    itself keeps one program; hosts list these in their own preset menus.

    Values are in the parameters' own units: Sustain 0 to 1, Tone 0 to 10,
    Level in dB, Mode as its position 0, 1 or 2 (shown as 1, 2 and 3).
*/
namespace FactoryPresets
{
    struct Preset
    {
        const char* name; // what hosts list, and the .vstpreset's file name
        float sustain;
        float tone;
        float level;
        int mode;
    };

    // Every preset switches the effect on. The levels are set so that each
    // plays the renderer's demo riff at about the same loudness (docs/editor.md).
    inline constexpr std::array<Preset, 8> all { {
        { "Edge of Fuzz", 0.05f, 6.0f, 4.0f, 0 },
        { "Light Crunch", 0.25f, 5.5f, 2.5f, 0 },
        { "Classic Fuzz", 0.6f, 5.0f, 0.0f, 0 },
        { "Scooped Rhythm", 0.5f, 6.5f, 2.5f, 1 },
        { "Bright Lead", 0.75f, 8.0f, 1.5f, 1 },
        { "Full Sustain Wall", 1.0f, 5.5f, -2.0f, 0 },
        { "Dark Doom", 0.9f, 2.0f, 0.0f, 2 },
        { "Bass Fuzz", 0.55f, 3.5f, 1.5f, 2 },
    } };
} // namespace FactoryPresets
