// The flow driver: the whole program's one pass through its script, from the
// start-up wipe to the end of either ending, every step in a numbered line.
#include "flow/flow.h"

#include "runtime/runtime.h"
#include "sound/sound.h"

#include <initializer_list>

namespace {

constexpr std::string_view start_melody = "MBT200O2L04EEFL6EL3EL4D";
constexpr std::string_view pause_text = "Press Enter To Continue!";
constexpr int wipe_length = screen_width * screen_height;
constexpr int colour_text_mode = 0;

// The lines outside the screen tables grow along the script too.
constexpr bool in_order(std::initializer_list<int> lines)
{
    int previous = 0;
    for (int line : lines) {
        if (line <= previous) return false;
        previous = line;
    }
    return true;
}

static_assert(in_order({line_start_wipe, line_start_melody, line_text_mode}));
static_assert(in_order({line_agreement_prompt, line_agreement_key, line_agreement_choice,
                        line_saved_clear, line_open_application_file}));
static_assert(in_order({line_close_files, line_completed_wipe, line_end_agreed, line_refusal_clear,
                        line_sweep_parameters, line_refusal_warning, line_refusal_sweep,
                        line_end_refused}));

} // namespace

// The spaces wrap over rows 1-24, scrolling as they go, and leave the cursor
// at row 24; the clear then blanks row 25 too and homes the cursor.
void wipe_screen()
{
    print_line(make_spaces(wipe_length));
    clear_screen();
}

void pause_prompt(AnswerKind kind)
{
    set_colours(9, 0, 0);
    read_answer(pause_text, kind);
}

void run_information_screens()
{
    for (ScreenScript screen : information_screens)
        run_screen_script(screen);
}

Agreement run_form_pages()
{
    for (ScreenScript page : form_pages)
        run_screen_script(page);
    return ask_agreement(application_form);
}

void run_application()
{
    // A termination signal must not leave half an application file behind.
    defer_termination_between(line_open_application_file, line_close_files);
    line_checkpoint(line_start_wipe);
    wipe_screen();
    line_checkpoint(line_start_melody);
    play_melody(start_melody);
    line_checkpoint(line_text_mode);
    set_text_mode(colour_text_mode);
    run_information_screens();

    if (run_form_pages() == Agreement::yes) {
        line_checkpoint(line_saved_clear);
        clear_screen();
        write_application_file(application_form);
        line_checkpoint(line_completed_wipe);
        wipe_screen();
        show_completed_screen();
        hand_over_application(application_form);
        line_checkpoint(line_end_agreed);
        end_program();
    }
    run_refusal_ending();
    line_checkpoint(line_end_refused);
    end_program();
}
