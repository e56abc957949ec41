// Internal to the HTTP layer: the idle connections of one io_context.
//
// Connections are bound to the io_context they were made on, so each
// io_context keeps its own idle connections, grouped by PoolKey, and closes
// them when it shuts down. Only complete exchanges put a connection here.
//
// It also knows the answers still reading from a connection of its
// io_context and takes their connections away when it shuts down, so that
// an answer kept past its io_context never touches the dead io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "http_client/connection.h"

namespace computer::http_client {

class IdleConnections : public boost::asio::execution_context::service {
 public:
  using key_type = IdleConnections;
  static inline boost::asio::execution_context::id id;

  // An idle connection is closed after this long without use.
  static constexpr std::chrono::seconds kIdleTimeout{90};
  // At most this many idle connections are kept per key; more are closed.
  static constexpr std::size_t kMaxIdlePerKey = 8;

  explicit IdleConnections(boost::asio::execution_context& context);

  static IdleConnections& of(const boost::asio::any_io_executor& executor);

  // The most recently used idle connection for `key` that still looks
  // usable; stale ones met on the way are closed.
  std::unique_ptr<Connection> take(const PoolKey& key);
  void put(std::unique_ptr<Connection> connection);
  std::size_t idle_count(std::uint64_t pool) const;
  // Remembers an answer that holds a connection of this io_context.
  void track(std::weak_ptr<Response::State> answer);

 private:
  void shutdown() override;
  void drop_expired(std::chrono::steady_clock::time_point now);  // REQUIRES: mutex_ is held

  mutable std::mutex mutex_;
  std::map<PoolKey, std::deque<std::unique_ptr<Connection>>> idle_;  // GUARDED_BY(mutex_)
  std::vector<std::weak_ptr<Response::State>> answers_;              // GUARDED_BY(mutex_)
  std::size_t prune_answers_at_ = 64;                                 // GUARDED_BY(mutex_)
};

}  // namespace computer::http_client
