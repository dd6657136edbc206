#include "net/resolve.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/thread_name.hpp"

namespace skerrow {
namespace {

using Addresses = std::vector<asio::ip::address>;

// The system resolver blocks, so it runs on a thread of its own, named like every thread of the
// program (Asio's resolver would start an anonymous one that lives as long as the loop), and the
// answer comes back on the waiting coroutine's executor.
template <typename Token>
auto async_resolve_on_thread(const asio::any_io_executor& ex, std::string host, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, Addresses)>(
      [ex, host = std::move(host)](auto handler) mutable {
        using Handler = decltype(handler);
        auto work = asio::make_work_guard(ex);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto finish = [work, shared](std::error_code ec, Addresses addresses) mutable {
          asio::post(work.get_executor(), [shared, ec, addresses = std::move(addresses)]() mutable {
            (*shared)(ec, std::move(addresses));
          });
          work.reset();
        };
        try {
          std::thread([host, finish]() mutable {
            name_current_thread("resolve");
            asio::io_context io;
            asio::ip::udp::resolver resolver(io);
            std::error_code ec;
            auto results = resolver.resolve(host, "0", asio::ip::udp::resolver::numeric_service, ec);
            Addresses addresses;
            if (!ec) {
              for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
            }
            finish(ec, std::move(addresses));
          }).detach();
        } catch (const std::system_error& e) {
          finish(e.code(), {});
        }
      },
      token);
}

}  // namespace

asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_target(std::string target) {
  std::error_code literal_ec;
  auto literal = asio::ip::make_address(target, literal_ec);
  if (!literal_ec) co_return Addresses{literal};

  auto [ec, addresses] = co_await async_resolve_on_thread(co_await asio::this_coro::executor, target,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return Error{ec.message()};
  co_return addresses;
}

}  // namespace skerrow
