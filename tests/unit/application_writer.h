// The application's file writer as the tests run it in a child process:
// started as the program starts when neither standard stream is a terminal,
// and a form whose answers make the file outgrow a page.
#pragma once

#include "console/console.h"
#include "flow/flow.h"
#include "host/host.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <string>

// Long enough answers that the file outgrows a page of the file system.
constexpr size_t long_answer_length = 250;

// Every answer long_answer_length bytes of 'x', and agreed.
inline ApplicationForm long_answer_form()
{
    ApplicationForm form;
    for (const FormField& entry : form_fields)
        form.*entry.field = std::string(long_answer_length, 'x');
    form.agreement_key = "Y";
    return form;
}

// In the child: what the program does before the writer runs, with both
// standard streams redirected.
inline void start_like_the_program()
{
    connection.stdout_is_connection = false;
    connection.stdin_is_connection = false;
    install_signal_handlers();
    start_text_screen(1, 1);
}
