/*
 * Keeps reusable connections for one io_context as an Asio service that any executor of that
 * context can reach. A finished exchange hands its connection to put, which stamps the time and
 * appends it to the deque for its PoolKey. take pops from the back, so the most recently used
 * connection is tried first. Every put and take first sweeps expired entries from the front of
 * each deque. Answers still reading are tracked by weak pointer, so shutdown can take their
 * connections away.
 */
#include "http_client/pool.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <vector>

#include "http_client/response_state.h"

namespace computer::http_client {

IdleConnections::IdleConnections(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

IdleConnections& IdleConnections::of(const boost::asio::any_io_executor& executor) {
  // use_service creates one IdleConnections per execution context on first use and returns that
  // same one afterwards, so every executor of one io_context shares one pool.
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<IdleConnections>(context);
}

std::unique_ptr<Connection> IdleConnections::take(const PoolKey& key) {
  // Closed outside the lock.
  std::vector<std::unique_ptr<Connection>> stale;
  // stale is declared before the lock, so it is destroyed after the lock is released, and the
  // connections set aside here are closed outside it.
  std::lock_guard lock(mutex_);
  drop_expired(std::chrono::steady_clock::now());
  auto found = idle_.find(key);
  if (found == idle_.end()) return nullptr;
  auto& waiting = found->second;
  std::unique_ptr<Connection> usable;
  // Newest first: with three idle connections where the newest was closed by the peer, that one
  // goes to stale and the second newest is returned.
  while (!waiting.empty() && !usable) {
    std::unique_ptr<Connection> candidate = std::move(waiting.back());
    waiting.pop_back();
    if (candidate->looks_reusable()) {
      usable = std::move(candidate);
    } else {
      stale.push_back(std::move(candidate));
    }
  }
  // An emptied deque is erased, so the map never keeps a key with no connections.
  if (waiting.empty()) idle_.erase(found);
  return usable;
}

void IdleConnections::put(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> surplus;
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  drop_expired(now);
  connection->idle_since = now;
  auto& waiting = idle_[connection->key];
  waiting.push_back(std::move(connection));
  // Over the limit, the oldest connection at the front moves to surplus and is closed once the
  // lock is released. A ninth connection for one key pushes out the first.
  if (waiting.size() > kMaxIdlePerKey) {
    surplus = std::move(waiting.front());
    waiting.pop_front();
  }
}

std::size_t IdleConnections::idle_count(std::uint64_t pool) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, waiting] : idle_) {
    if (key.pool == pool) count += waiting.size();
  }
  return count;
}

void IdleConnections::track(std::weak_ptr<Response::State> answer) {
  std::lock_guard lock(mutex_);
  // Answers that ended are dropped now and then, so the list stays as
  // long as the answers alive at once.
  if (answers_.size() >= prune_answers_at_) {
    std::erase_if(answers_, [](const auto& known) { return known.expired(); });
    // Prune threshold example: with 64 entries of which 24 are still alive, 40 remain after
    // pruning and the next pruning waits until 80. It never drops below 64.
    prune_answers_at_ = std::max<std::size_t>(64, 2 * answers_.size());
  }
  answers_.push_back(std::move(answer));
}

void IdleConnections::drop_expired(std::chrono::steady_clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& waiting = it->second;
    while (!waiting.empty() && now - waiting.front()->idle_since >= kIdleTimeout) waiting.pop_front();
    it = waiting.empty() ? idle_.erase(it) : std::next(it);
  }
}

void IdleConnections::shutdown() {
  std::map<PoolKey, std::deque<std::unique_ptr<Connection>>> closing;
  std::vector<std::weak_ptr<Response::State>> answers;
  {
    std::lock_guard lock(mutex_);
    // Both lists are swapped out under the lock. The idle connections now in closing are destroyed
    // when the function returns, outside the lock.
    closing.swap(idle_);
    answers.swap(answers_);
  }
  for (const auto& known : answers) {
    // Only answers still alive lose their connection; ended ones have expired pointers and are
    // skipped.
    if (auto answer = known.lock()) answer->connection.reset();
  }
}

}  // namespace computer::http_client
