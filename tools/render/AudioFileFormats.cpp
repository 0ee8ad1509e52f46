// The plug-in's library is built without JUCE's FLAC format where FLAC would
// be a system library (Debian's JUCE leaves out its own copy of FLAC): this
// one file compiles JUCE's FLAC reader and writer for the renderer instead.
#if VASKGRUN_RENDERER_BUILDS_FLAC
    #undef JUCE_USE_FLAC
    #define JUCE_USE_FLAC 1
#endif

#include "AudioFileFormats.h"

#if VASKGRUN_RENDERER_BUILDS_FLAC
    #include <juce_audio_formats/codecs/juce_FlacAudioFormat.cpp>
#endif

#if ! JUCE_USE_FLAC
    #error "the renderer reads FLAC: build it with a JUCE that has FLAC, or with the system FLAC library"
#endif

void registerAudioFileFormats (juce::AudioFormatManager& formats)
{
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
}
