/*
 * Returns what gethostname() gives, or "unknown" when the call fails or the name is empty.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "metrics/metrics_push.hpp"

namespace skerrow {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace skerrow
