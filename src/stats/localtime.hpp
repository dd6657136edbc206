// Local calendar time: each platform's C library spells the thread-safe conversion differently.
#pragma once

#include <ctime>

namespace skerrow {

// Fills `out` with the local time of `t`; false when the C library cannot convert it.
bool to_local_tm(std::time_t t, std::tm& out);

}  // namespace skerrow
