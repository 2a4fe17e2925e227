// Run-time errors as exceptions, for tests that call operations which end
// the program on failure: set run_time_error_hook to throw_run_time_error.
#pragma once

struct RunTimeErrorRaised {
    int number;
};

[[noreturn]] inline void throw_run_time_error(int number)
{
    throw RunTimeErrorRaised{number};
}

// The error a call raises, or 0 when it returns.
template <typename Call>
int error_of(Call call)
{
    try {
        call();
    } catch (const RunTimeErrorRaised& raised) {
        return raised.number;
    }
    return 0;
}
