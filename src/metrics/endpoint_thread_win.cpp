/*
 * Puts the calling thread below normal priority and ignores any failure.
 */
#include "metrics/endpoint_thread.hpp"

#include <windows.h>

namespace skerrow {

void lower_current_thread_priority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace skerrow
