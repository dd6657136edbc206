#include "stats/localtime.hpp"

namespace skerrow {

// The Microsoft C runtime's localtime_s takes its arguments in the opposite order to C11's.
bool to_local_tm(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }

}  // namespace skerrow
