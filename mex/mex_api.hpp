#pragma once

// The MATLAB external interface, through the host's own header: Octave's mex.h here, MATLAB's
// when built with matlab_add_mex. Only the plain mx names are used; MATLAB's header maps them
// to its large-array variants.
#include "mex.h"
