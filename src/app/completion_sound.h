#pragma once

namespace corvane::app {

// Plays the short sound that tells a run has ended, without waiting for
// it; silent where the machine has no audio output.
void PlayCompletionSound();

}  // namespace corvane::app
