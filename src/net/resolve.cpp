#include "net/resolve.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/socket.hpp"

namespace skerrow {

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_target(std::string target) {
  std::error_code literal_ec;
  auto literal = asio::ip::make_address(target, literal_ec);
  if (!literal_ec) co_return std::vector<asio::ip::address>{literal};

  // Asio runs the system resolver on a private thread of its own, so the workers never block.
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(target, "0", asio::ip::udp::resolver::numeric_service,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Error{ec.message()};
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

}  // namespace skerrow
