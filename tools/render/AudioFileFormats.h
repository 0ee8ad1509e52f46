#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

/** Registers the formats the renderer reads: WAV (the default), AIFF and FLAC.
    FLAC is compiled here rather than into the plug-in's library, so the
    plug-ins, which read no audio files, do not link a FLAC library.
*/
void registerAudioFileFormats (juce::AudioFormatManager& formats);
