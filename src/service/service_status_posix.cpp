#include "service/service_state.hpp"

namespace skerrow::platform {

// There is no service manager to report to on this platform.
void send_service_status(void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace skerrow::platform
