// The threads that the shell registrations running side by side share. A cost
// evaluation is cut into small tasks (slabs of planes) that any thread of the pool may
// take, so that threads whose registration has ended work on those still running.
// Where each task writes, and the order its results are added in, are fixed by the
// task itself: the values do not depend on which thread runs what.
#ifndef ShellAlignmentPool_h
#define ShellAlignmentPool_h

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

namespace DRAVEL {

class ShellAlignmentPool
{
public:
  // The tasks one thread waits for.
  class Batch
  {
  public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

  private:
    friend class ShellAlignmentPool;
    size_t _pushed = 0, _left = 0;  // guarded by the pool's mutex
    size_t _err_at = 0;
    std::exception_ptr _err;
  };

  ShellAlignmentPool() = default;
  ShellAlignmentPool(const ShellAlignmentPool&) = delete;
  ShellAlignmentPool& operator=(const ShellAlignmentPool&) = delete;

  void push(Batch& b, std::function<void()> task);
  // Runs queued tasks of any batch on the calling thread until every task of b has
  // ended, then rethrows the error of b's earliest pushed task that failed, if any.
  void wait(Batch& b);
  // Runs queued tasks until close() has been called and nothing is queued.
  void serve();
  void close();

  // The pool the shell-alignment cost functions of this process use, if any: the one
  // of the innermost live Use.
  static ShellAlignmentPool* current();
  class Use
  {
  public:
    explicit Use(ShellAlignmentPool& p);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

  private:
    ShellAlignmentPool* _previous;
  };

private:
  struct Task
  {
    Batch* batch;
    size_t index;
    std::function<void()> f;
  };
  // Takes the front task, runs it with the lock released and books its end.
  void run_front(std::unique_lock<std::mutex>& lk);

  std::mutex _m;
  std::condition_variable _cv;
  std::deque<Task> _q;
  bool _closed = false;
};

} // namespace DRAVEL

#endif
