# The warnings every target of zov-net is built with: the program's parts,
# the tests and the benchmark harness. With ENABLE_WERROR they are errors.
set(ZOV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wimplicit-fallthrough -Wmissing-declarations)
if(ENABLE_WERROR)
  list(APPEND ZOV_WARNINGS -Werror)
endif()
