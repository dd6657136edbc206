/*
 * Converts through POSIX localtime_r, whose null result is reported as false.
 */
#include "stats/localtime.hpp"

namespace skerrow {

bool to_local_tm(std::time_t t, std::tm& out) { return localtime_r(&t, &out) != nullptr; }

}  // namespace skerrow
