// The address-use option of the metrics listening socket, set before bind. Linux: SO_REUSEADDR, so
// that a restarted run can bind again while connections it closed wait in TIME_WAIT (Linux still
// refuses a second listener). Windows: SO_EXCLUSIVEADDRUSE, so that no other program can bind the
// same port beside it (SO_REUSEADDR there would allow exactly that).
#pragma once

#include <cstdint>
#include <system_error>

namespace skerrow {

std::error_code set_listen_address_use(std::uintptr_t native_socket);

}  // namespace skerrow
