// The embedding program's answer to "has the user asked to stop?", for the long steps of a
// session's preparation that no operator callback covers: the first touch of large blocks and
// the tuning of OpenCL work-group sizes. They ask between pieces of their work and cut it short
// when told to stop, leaving the session usable (the rest of a block is faulted in when it is
// first written, a kernel keeps its untuned size) and recording nothing tuned. The program then
// notices the request itself after the call into the runtime returns.
#pragma once

namespace MNN {

// Must be cheap and callable from any thread. Null (the default) never stops.
using StopQuery = bool (*)();

void setStopQuery(StopQuery query);
bool stopRequested();

}  // namespace MNN
