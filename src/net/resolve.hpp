// Resolution of the target text to IP addresses, off the runtime's worker threads.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "runtime/result.hpp"

namespace skerrow {

// Looks up "{target}:0": an IP literal resolves to itself without a name query, a host name goes
// to the system resolver. Gives every address in the resolver's order (possibly none).
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_target(std::string target);

}  // namespace skerrow
