// The endpoint's thread gives way to the loops that measure: when the processors are busy, a
// scrape or a page poll waits, never a send or a receive.
#pragma once

namespace skerrow {

// Lowers the calling thread's scheduling priority (Linux: nice +10 for this thread only;
// Windows: below normal). Best effort: a refusal leaves the thread as it was.
void lower_current_thread_priority();

}  // namespace skerrow
