// A named thread of its own for blocking calls (an HTTP request), awaited by a coroutine: the call
// runs on the worker, its result comes back on the awaiting coroutine's executor, so a slow call
// never stalls an event loop. One call at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace skerrow {

class BlockingWorker {
 public:
  explicit BlockingWorker(std::string name);
  ~BlockingWorker();  // finishes the call in progress, drops the rest, joins
  BlockingWorker(const BlockingWorker&) = delete;
  BlockingWorker& operator=(const BlockingWorker&) = delete;

  // Runs `call` on the worker and completes on `ex` with its result.
  template <typename R, typename Call, typename Token>
  auto async_run(const asio::any_io_executor& ex, Call call, Token&& token) {
    return asio::async_initiate<Token, void(R)>(
        [this, ex, call = std::move(call)](auto handler) mutable {
          auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          submit([call = std::move(call), work, shared]() mutable {
            auto result = std::make_shared<R>(call());
            asio::post(work, [shared, result]() mutable { (*shared)(std::move(*result)); });
          });
        },
        token);
  }

 private:
  void submit(std::function<void()> job);
  void loop(std::string name);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace skerrow
