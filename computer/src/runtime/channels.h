// What a RunningComputer and its main loop share: the stop request, the
// published status, and the two flags of the main loop's end.
#pragma once

#include "runtime.h"
#include "shutdown.h"
#include "sync/watch.h"

namespace computer::runtime {

struct RunningComputer::Channels {
  Shutdown shutdown;
  sync::Watch<ConnectionStatus> status{ConnectionStatus::connected()};  // written by the main loop only
  sync::Watch<bool> stopped{false};   // set by the main loop as its last step
  sync::Watch<bool> finished{false};  // set when the main loop's task has ended, however it ended
};

}  // namespace computer::runtime
