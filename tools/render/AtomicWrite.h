#pragma once

#include <juce_core/juce_core.h>

#include <functional>

/** Why target cannot be written (no such folder, or it is a folder itself),
    or ok.
*/
juce::Result checkCanWrite (const juce::File& target);

/** Lets write fill a temporary file beside target, then renames it to target.
    If write fails, the temporary file is removed and an existing target is
    left untouched, so no one ever finds a half-written file.
*/
juce::Result writeAtomically (const juce::File& target,
                              const std::function<juce::Result (const juce::File& temporary)>& write);
