#include "metrics/endpoint_thread.hpp"

#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace skerrow {

void lower_current_thread_priority() {
  // On Linux a thread's nice value is its own: the thread id names only this thread.
  const id_t self = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, self);
  if (errno == 0) setpriority(PRIO_PROCESS, self, now + 10 > 19 ? 19 : now + 10);
}

}  // namespace skerrow
