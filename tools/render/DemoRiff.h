#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

/** About seven seconds of plucked guitar, mono, peaking at 0.5: single notes,
    a strummed chord, palm-muted chugs and a slide. Synthesised with plucked
    strings (Karplus-Strong), seeded, so every call gives the same samples.
*/
juce::AudioBuffer<float> synthesiseDemoRiff (double sampleRate);
