#pragma once

namespace zorp {

// Writes one finished console line to the host's command window and makes it visible at
// once. The MEX module implements it with mexPrintf("%s", line) followed by
// mexEvalString("drawnow;"); test programs link a capturing implementation instead.
void console_print(const char* line);

}  // namespace zorp
