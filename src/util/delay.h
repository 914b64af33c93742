#pragma once

// A pause that keeps the calling thread's event loop running.

namespace corvane::util {

// Processes the calling thread's events until at least `milliseconds` have
// passed (monotonic clock), sleeping in between rather than spinning. 0 (or
// less) processes the pending events once and returns. Handlers run from
// inside this call, so the caller must expect re-entrance: a timer or a
// queued call may do its work before this returns. In a thread without an
// event loop it simply sleeps.
void DelayProcessingEvents(int milliseconds);

}  // namespace corvane::util
