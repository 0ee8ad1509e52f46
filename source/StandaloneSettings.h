#pragma once

namespace juce
{
    class StandalonePluginHolder;
}

class StandaloneAudioDevice;

/** Opens the Standalone's audio settings in a window of their own: the
    input mute (against feedback from speakers), which input the guitar is
    in, and JUCE's device selector with its input channel list left out,
    since the guitar's input is chosen above it.
*/
void showStandaloneSettings (juce::StandalonePluginHolder&, StandaloneAudioDevice&);
