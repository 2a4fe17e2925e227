// The application flow: the fixed script of screens, questions, the
// agreement key, the application file and the closing screens. The top
// layer: it uses the console, runtime and sound, never the host.
#pragma once

#include "console/console.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Numbered lines of the script that stand outside the screen tables. The
// tables carry their own numbers; all of them grow along the script, which
// screens.cpp checks at compile time.
constexpr int line_start_wipe = 5;
constexpr int line_start_melody = 10;
constexpr int line_text_mode = 15;
constexpr int line_agreement_prompt = 1900;
constexpr int line_agreement_key = 1905;
constexpr int line_agreement_choice = 1910;
constexpr int line_saved_clear = 2360;
constexpr int line_open_application_file = 2370;
constexpr int line_first_file_line = 2380; // file line k is written in 2370 + 10 k
constexpr int file_line_spacing = 10;
constexpr int line_first_screen_spacing = 2690;
constexpr int line_second_screen_spacing = 2700;
constexpr int line_close_files = 2720;
constexpr int line_completed_wipe = 2730;
constexpr int line_end_agreed = 3005;
constexpr int line_refusal_clear = 3010;
constexpr int line_sweep_parameters = 3015;
constexpr int line_refusal_warning = 3020;
constexpr int line_refusal_sweep = 3025;
constexpr int line_end_refused = 3230;

/* application_form.cpp */

// The twenty-one answers and the agreement key, each stored as the answer
// input returned it.
struct ApplicationForm {
    std::string first_name;
    std::string last_name;
    std::string alias;
    std::string bbs_name;
    std::string bbs_phone;
    std::string operating_hours;
    std::string modem_make;
    std::string baud_rate;
    std::string modem_flags;
    std::string other_conditions;
    std::string bbs_software;
    std::string mailer;
    std::string tosser;
    std::string location;
    std::string hub_willing;
    std::string mailing_address;
    std::string city;
    std::string state;
    std::string zip_code;
    std::string birth_date;
    std::string voice_phone;
    std::string agreement_key;
};

// One field of the form with the label that introduces it in the file.
struct FormField {
    std::string ApplicationForm::*field;
    std::string_view label;
};

constexpr int form_field_count = 22;

extern ApplicationForm application_form;
// The fields in the order the file lists them, the agreement key last.
extern const FormField form_fields[form_field_count];

/* screen_script.cpp */

// A text of a screen script: at most one screen row of printable ASCII, held
// by value so that padded and joined rows can be built at compile time.
struct ScreenText {
    char bytes[screen_width] = {};
    uint8_t length = 0;

    constexpr ScreenText() = default;
    constexpr ScreenText(const char* text) { append(text); }
    constexpr ScreenText(std::string_view text) { append(text); }
    constexpr void append(std::string_view text)
    {
        if (length + text.size() > screen_width) throw "a screen text is longer than one row";
        for (char byte : text) {
            if (byte < ' ' || byte > '~') throw "a screen text holds a byte that does not print";
            bytes[length++] = byte;
        }
    }
    constexpr std::string_view view() const { return {bytes, length}; }
};

enum class StepKind : uint8_t {
    clear,      // clear_screen
    colours,    // set_colours
    print_line, // the text and the line end
    print_text, // the text, the line left open
    ask,        // read_answer of the string kind into a form field
    pause,      // pause_prompt of the given kind
};

// One step of a screen script with the number of the line it stands in. A
// step that continues the line of the step before it passes no check point.
struct ScriptStep {
    int line = 0;
    bool continues_line = false;
    StepKind kind = StepKind::clear;
    ScreenText text; // printed text or prompt
    uint8_t foreground = 0;
    uint8_t background = 0;
    uint8_t border = 0;
    AnswerKind pause_kind = AnswerKind::integer;
    std::string ApplicationForm::*field = nullptr;
};

using ScreenScript = std::span<const ScriptStep>;

void run_screen_script(ScreenScript script);

/* screens.cpp */

constexpr int information_screen_count = 5;
constexpr int form_page_count = 5;

// Title, echo-area list, rules, the coordinator's intentions and background.
extern const ScreenScript information_screens[information_screen_count];
// Form pages 1 to 5; page 5 stops where the agreement prompt takes over.
extern const ScreenScript form_pages[form_page_count];
extern const ScreenScript completed_screen;
extern const ScreenScript refusal_warning;
extern const ScreenScript incomplete_screen;

/* agreement.cpp */

enum class Agreement : uint8_t { yes, no };

// Position of the key in "YNyn" counting from 1, or 0 for any other key.
float choice_index(std::string_view key);
Agreement ask_agreement(ApplicationForm& form);

/* flow_driver.cpp */

[[noreturn]] void run_application();
// Fills rows 1-24 with spaces in the current colours, then clears.
void wipe_screen();
// The pause that closes a screen; what is typed is discarded.
void pause_prompt(AnswerKind kind);
void run_information_screens();
// Pages 1 to 5 into application_form, and the agreement prompt that closes
// page 5.
Agreement run_form_pages();

/* application_file.cpp */

constexpr char application_file_name[] = "ZOV-NET.APP";
constexpr int application_file_channel = 1;

void write_application_file(const ApplicationForm& form);
// The applicant's first and last name, as an application file's lines hold
// them, with a space between.
std::string applicant_name_in_file(std::string_view bytes);

/* hand_over.cpp */

// The completed screen's rows that ask the applicant to send the file.
constexpr int completed_instruction_row = 4;
constexpr size_t completed_instruction_rows = 2;

// With netmail on, queues the saved application as netmail; once queued, a
// notice covers the completed screen's instruction to send the file.
void hand_over_application(const ApplicationForm& form);

/* closing_screens.cpp */

void show_completed_screen();
// The blinking warning with the falling sweep, then the incomplete screen.
void run_refusal_ending();
