/*
 * Names the calling thread through pthreads, ignoring the result it returns.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace skerrow {

void name_current_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace skerrow
