// The task pool of the shell alignment (see the header).
#define DRAVEL_WRAP_FILE "ShellAlignmentPool.cpp"
#include "ShellAlignmentPool.h"

#include <atomic>
#include <utility>

namespace DRAVEL {

namespace {
// Runs batches of tasks from one shared queue, first in first out, on threads inside serve() and
// on threads blocked in wait(). push() numbers each task within its batch, run_front() executes it
// unlocked and books the outcome, and wait() returns once the batch's count of unfinished tasks is
// zero. One mutex guards the queue and the batch counters, and one condition variable signals new
// work, finished batches and closing.
std::atomic<ShellAlignmentPool*> current_pool{nullptr};
}

void ShellAlignmentPool::push(Batch& b, std::function<void()> task)
{
  {
    const std::lock_guard<std::mutex> lk(_m);
    _q.push_back(Task{&b, b._pushed++, std::move(task)});
    b._left++;
  }
  _cv.notify_one();
}

void ShellAlignmentPool::run_front(std::unique_lock<std::mutex>& lk)
{
  Task t = std::move(_q.front());
  _q.pop_front();
  lk.unlock();
  std::exception_ptr err;
  try { t.f(); } catch (...) { err = std::current_exception(); }
  lk.lock();
  Batch& b = *t.batch;
  // Tasks can end in any order, so the lowest index wins: if task 5 fails first and task 2 later,
  // task 2's error replaces it.
  if (err && (!b._err || t.index < b._err_at)) {
    b._err = err;
    b._err_at = t.index;
  }
  // The waiter of b may be asleep with nothing queued: it must hear of its last task.
  if (--b._left == 0) _cv.notify_all();
}

void ShellAlignmentPool::wait(Batch& b)
{
  std::unique_lock<std::mutex> lk(_m);
  while (b._left > 0) {
    if (!_q.empty()) run_front(lk);
    else _cv.wait(lk);
  }
  std::exception_ptr err = b._err;
  b._err = nullptr;
  // Numbering restarts at 0, so the same Batch can take another round of tasks.
  b._pushed = 0;
  lk.unlock();
  if (err) std::rethrow_exception(err);
}

void ShellAlignmentPool::serve()
{
  std::unique_lock<std::mutex> lk(_m);
  for (;;) {
    if (!_q.empty()) run_front(lk);
    else if (_closed) return;
    else _cv.wait(lk);
  }
}

void ShellAlignmentPool::close()
{
  {
    const std::lock_guard<std::mutex> lk(_m);
    _closed = true;
  }
  _cv.notify_all();
}

ShellAlignmentPool* ShellAlignmentPool::current() { return current_pool.load(); }

ShellAlignmentPool::Use::Use(ShellAlignmentPool& p) : _previous(current_pool.exchange(&p)) {}

ShellAlignmentPool::Use::~Use() { current_pool.store(_previous); }

} // namespace DRAVEL
