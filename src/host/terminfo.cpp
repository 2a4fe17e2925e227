// The terminal description from terminfo, kept in a file of its own because
// <term.h> defines a macro for every capability name (bell, columns, lines).
#include "host/host_internal.h"

#include <term.h>

bool load_terminal_description(const char* term, int fd, int& error)
{
    error = 0;
    return setupterm(term, fd, &error) == 0;
}

const char* terminal_string(const char* name)
{
    const char* value = tigetstr(name);
    return value != reinterpret_cast<const char*>(-1) ? value : nullptr;
}

bool terminal_has_string(const char* name)
{
    return terminal_string(name) != nullptr;
}

int terminal_number(const char* name)
{
    return tigetnum(name);
}

bool terminal_flag(const char* name)
{
    return tigetflag(name) > 0;
}
