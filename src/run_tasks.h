// Runs task(0 .. tasks - 1) on at most nt threads of its own, task t on
// thread t % nt; a thread that cannot be started leaves its tasks to the
// calling thread. The tasks must not call the R API (they run off R's
// thread) and must not throw. Shared by the fixed-effects routines.
#ifndef TOLVANE_RUN_TASKS_H
#define TOLVANE_RUN_TASKS_H

#include <thread>
#include <vector>

namespace tolvane {

template <class F>
void run_tasks(int tasks, int nt, F task) {
  if (nt > tasks) nt = tasks;
  if (nt <= 1) {
    for (int t = 0; t < tasks; ++t) task(t);
    return;
  }
  std::vector<std::thread> pool;
  int started = 0;
  for (int t = 0; t < nt; ++t) {
    try {
      pool.emplace_back([&, t]() {
        for (int j = t; j < tasks; j += nt) task(j);
      });
    } catch (...) {
      break;  // no thread to be had: the calling thread does the rest
    }
    ++started;
  }
  for (auto &th : pool) th.join();
  for (int t = started; t < nt; ++t) {
    for (int j = t; j < tasks; j += nt) task(j);
  }
}

}  // namespace tolvane

#endif
