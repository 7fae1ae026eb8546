/*
 * Keeps the installed query in an atomic function pointer, so any thread can replace it or poll
 * it.
 */
#include "mnn/core/StopQuery.hpp"

#include <atomic>

namespace MNN {
namespace {
std::atomic<StopQuery> gQuery{nullptr};
}  // namespace

void setStopQuery(StopQuery query) { gQuery.store(query); }

bool stopRequested() {
  const StopQuery query = gQuery.load(std::memory_order_relaxed);
  return query != nullptr && query();
}

}  // namespace MNN
