#include <windows.h>

#include "metrics/metrics_push.hpp"

namespace skerrow {

// The DNS host name (not the NetBIOS one, which is upper case and cut at 15 characters), as UTF-8.
std::string host_name() {
  wchar_t wide[256] = {};
  DWORD length = static_cast<DWORD>(std::size(wide));
  if (!GetComputerNameExW(ComputerNameDnsHostname, wide, &length) || length == 0) return "unknown";
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "unknown";
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace skerrow
