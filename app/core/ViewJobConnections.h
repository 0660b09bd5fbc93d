// Connections that take the renderer's events in place of the listeners' connections: the
// in-process library's connection table, which the core routes to when it has one.
#pragma once

#include "jobs/renderer/RendererContract.h"
#include "platform/text/WinTypes.h"

class IViewJobConnections {
 public:
  virtual ~IViewJobConnections() = default;
  // The user stopped `job` (1) or closed its view (18): TRUE when a connection owns the job.
  virtual BOOL OnViewClosedByUser(QVEMFJOB job, UINT code) = 0;
  // The notification 2, 4, 5 or 6 for `job`, to the connection whose engine holds it.
  virtual void NotifyViewJob(QVEMFJOB job, UINT code) = 0;
};
