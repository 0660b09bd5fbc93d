// CDocumentWorkers: the raw jobs the client has open at the print system, each written by a
// thread of its own (CDocumentWorker). It bounds how many are open at once, below the scheduler's
// limit of client connections: a job beyond the bound waits for a slot, first come first served,
// and gets it as soon as an earlier job's document is closed. A stop throws away every open
// document once its current step ends, except the jobs that had come whole, and waits for the
// threads, up to a deadline. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "jobs/output/DocumentWorker.h"

class CDocumentWorkers {
 public:
  // One document open at the print system; the slot is free again when the last reference goes.
  class Slot;
  // Receives a slot that has become free, on the thread that freed it.
  using Grant = std::function<void(std::shared_ptr<Slot>)>;
  // Hands a task to the loop of the connection that runs the job.
  using Post = std::function<void(std::function<void()>)>;

  static constexpr std::size_t kDefaultMaxOpen = 32;

  explicit CDocumentWorkers(std::size_t maxOpen = kDefaultMaxOpen);
  // Stops (see StopAll) and waits for every thread.
  ~CDocumentWorkers();
  CDocumentWorkers(const CDocumentWorkers&) = delete;
  CDocumentWorkers& operator=(const CDocumentWorkers&) = delete;

  // Changes the bound; documents open beyond a lowered bound stay open.
  void SetMaxOpen(std::size_t maxOpen);
  std::size_t GetMaxOpen() const;

  // A free slot now; or null, and `grant` is called with one once one is free, after the requests
  // made before it. Null without a later grant once stopped.
  std::shared_ptr<Slot> Acquire(Grant grant);

  // Starts the thread of a job that holds `slot`, printing through `output`; each step's result
  // goes through `post` to the job's connection. Null when stopped or no thread could be started.
  std::shared_ptr<CDocumentWorker> Start(std::shared_ptr<Slot> slot, std::shared_ptr<IPrintOutput> output,
                                         Post post);

  // Stops taking jobs: waiting requests are dropped, every open document is thrown away once its
  // current step ends, and no result is posted any more. A job that finishes apart (its whole data
  // had come) is left to end until `deadline` and thrown away after it. Waits for the threads
  // until `deadline` has passed; FALSE when some still run then.
  bool StopAll(std::chrono::milliseconds deadline);

  std::size_t GetRunningCount() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};
