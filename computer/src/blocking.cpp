#include "blocking.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace computer::blocking {

sync::Semaphore FILE_JOBS{2};

Pool::Pool(boost::asio::execution_context& context, std::size_t threads)
    : boost::asio::execution_context::service(context), threads_(threads) {}

// Runs before the io_context's own queue is destroyed: every job still on the
// pool finishes and posts its completion, which the io_context then discards.
void Pool::shutdown() { threads_.join(); }

boost::asio::thread_pool& pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<Pool>(context).threads();
}

LedgerPool::LedgerPool(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context), threads_(kLedgerPoolThreads) {}

void LedgerPool::shutdown() { threads_.join(); }

boost::asio::thread_pool& ledger_pool_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<LedgerPool>(context).threads();
}

namespace detail {

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace detail
}  // namespace computer::blocking
