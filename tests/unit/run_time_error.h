// Run-time errors seen by tests that call operations which end the program
// on failure: the stop they throw is caught.
#pragma once

#include "runtime/runtime.h"

// The error a call raises, or 0 when it returns.
template <typename Call>
int error_of(Call call)
{
    try {
        call();
    } catch (const Stop& stop) {
        return stop.kind == StopKind::error ? stop.error : 0;
    }
    return 0;
}
