#include "core/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tf/diag.hpp"

namespace tallowfinch::core {
namespace {

// Created on first use and never destroyed: tasks may still run while the process exits.
boost::asio::thread_pool& async_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(8);
  return *pool;
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    tf::diag::log("background task failed unexpectedly: {}", e.what());
  } catch (...) {
    tf::diag::line("background task failed unexpectedly");
  }
}

}  // namespace

void spawn_task(std::function<void()> fn) {
  boost::asio::post(async_pool(), [fn = std::move(fn)] { run_guarded(fn); });
}

void spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_pool(), [fn = std::move(fn)] { run_guarded(fn); });
}

}  // namespace tallowfinch::core
