// The answer input: a prompt, one edited line, and its conversion into the
// value asked for. A line that is not exactly one such value is refused with
// "Redo from start" (after the conversion error, if there was one) and the
// question is asked again on a fresh row.
#include "console/console.h"

#include "host/host.h"
#include "runtime/runtime.h"

#include <new>

namespace {

constexpr std::string_view redo_message = "Redo from start";

// The run-time error a refused conversion names before "Redo from start",
// or 0 for a plain refusal.
int conversion_error(Conversion conversion)
{
    switch (conversion) {
    case Conversion::overflow:
        return error_overflow;
    case Conversion::type_mismatch:
        return error_type_mismatch;
    case Conversion::out_of_string_space:
        return error_out_of_string_space;
    case Conversion::accepted:
    case Conversion::refused:
        break;
    }
    return 0;
}

// Where the prompt, the line end and the messages go: the screen, or a
// redirected standard output as a stream of bytes.
void place_text(std::string_view text)
{
    if (!connection.stdout_is_connection) {
        stream_text(text, false);
        return;
    }
    for (char byte : text)
        put_character(static_cast<uint8_t>(byte));
}

void end_output_line()
{
    if (connection.stdout_is_connection)
        new_line();
    else
        stream_line_end();
}

// The line end after Enter. With standard output redirected the finished
// line goes there; the screen cursor still moves on when it was echoed.
void end_answer_line(std::string_view line, bool echoed)
{
    if (connection.stdout_is_connection) {
        new_line();
        return;
    }
    stream_text(line, false);
    stream_line_end();
    if (echoed) new_line();
}

Conversion convert_answer(std::string_view line, AnswerKind kind, Answer& answer)
{
    try {
        if (kind == AnswerKind::integer) return convert_integer_answer(line, answer.integer);
        return convert_string_answer(line, answer.text);
    } catch (const std::bad_alloc&) {
        return Conversion::out_of_string_space;
    }
}

// Refusal: the conversion error on its own row, then "Redo from start", then
// a fresh row for the prompt. The first line end passes over one row.
void refuse_line(Conversion conversion)
{
    int error = conversion_error(conversion);
    if (error != 0) {
        end_output_line();
        place_text(run_time_error_message(error));
    }
    end_output_line();
    place_text(redo_message);
    end_output_line();
}

} // namespace

Answer read_answer(std::string_view prompt, AnswerKind kind)
{
    // Nothing is shown on the screen when both standard input and output
    // are redirected.
    bool echoed = connection.stdin_is_connection || connection.stdout_is_connection;
    for (;;) {
        place_text(prompt);
        std::string line = edit_answer_line(echoed);
        end_answer_line(line, echoed);
        Answer answer;
        Conversion conversion = convert_answer(line, kind, answer);
        if (conversion == Conversion::accepted) return answer;
        refuse_line(conversion);
    }
}
