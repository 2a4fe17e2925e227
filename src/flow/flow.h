// The application flow: the fixed script of screens, questions, the
// agreement key, the application file and the closing screens.
#pragma once

#include <string>

/* flow_driver.cpp */

[[noreturn]] void run_application();
