// Facts of the application's script that the tests need, read from the
// flow's own tables rather than written again beside them.
#pragma once

#include "flow/flow.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

// How many questions a form page asks (0-based page).
inline int questions_on_page(int page)
{
    ScreenScript script = form_pages[page];
    return static_cast<int>(std::count_if(
        script.begin(), script.end(), [](const ScriptStep& s) { return s.kind == StepKind::ask; }));
}

// How many pauses the screens hold: a form page's pause closes the page; the
// last page has none, as the agreement prompt takes over.
inline int pauses_in(ScreenScript script)
{
    return static_cast<int>(std::count_if(script.begin(), script.end(), [](const ScriptStep& s) {
        return s.kind == StepKind::pause;
    }));
}

// The numbered line in which the application file's byte at a 1-based
// position is written: file line k is written in its own numbered line.
inline int line_writing_byte(std::string_view content, size_t position)
{
    int file_line = 1;
    for (size_t index = 0; index + 1 < position && index < content.size(); ++index) {
        if (content[index] == '\n') ++file_line;
    }
    return line_open_application_file + file_line_spacing * file_line;
}

// How many pauses the information screens hold, each passed with Enter.
inline int information_pauses()
{
    int pauses = 0;
    for (ScreenScript script : information_screens)
        pauses += pauses_in(script);
    return pauses;
}

// Enter for every question and every pause of the form pages: empty answers
// up to the agreement prompt.
inline std::string empty_answers_to_the_agreement()
{
    std::string keys;
    for (int page = 0; page < form_page_count; ++page)
        keys.append(static_cast<size_t>(questions_on_page(page) + pauses_in(form_pages[page])),
                    '\r');
    return keys;
}
