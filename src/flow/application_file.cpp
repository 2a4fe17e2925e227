// The application file: a short letter to the coordinator and one labelled
// line per answer, written through file channel 1, each file line in its own
// numbered line so that a failure names the line it happened in.
#include "flow/flow.h"
#include "flow/network_texts.h"

#include "runtime/runtime.h"

#include <iterator>
#include <string>

namespace {

constexpr int letter_line_count = 31;

constexpr std::string_view signer_opening = "  I, ";
constexpr std::string_view signer_closing = ", have read the information supplied and agree";
// Lines 4 to 7 of the letter.
constexpr std::string_view letter_body[] = {
    "with it in it's entirety...  If for some reason, I do not",
    "comply with all rules and regulations, I understand that my",
    "feed may be cut off and I will be dropped from the nodelist",
    "with out any further notice...",
};
constexpr int empty_lines_after_body = 2;

static_assert(line_first_file_line == line_open_application_file + file_line_spacing);
static_assert(line_open_application_file + file_line_spacing * letter_line_count <
              line_first_screen_spacing);
static_assert(line_second_screen_spacing < line_close_files);

static_assert(2 + 1 + std::size(letter_body) + empty_lines_after_body + form_field_count ==
              letter_line_count);

// Counts the file lines as they are begun and passes each one's check point.
struct LetterWriter {
    int next_file_line = 1;

    void begin_line()
    {
        line_checkpoint(line_open_application_file + file_line_spacing * next_file_line);
        ++next_file_line;
    }
    void piece(std::string_view text) { write_text(application_file_channel, text, false); }
    void last_piece(std::string_view text) { write_text(application_file_channel, text, true); }
    void whole_line(std::string_view text)
    {
        begin_line();
        last_piece(text);
    }
};

std::string greeting()
{
    std::string text = "Dear Mr. ";
    text += coordinator_contact.first_name;
    text += ' ';
    text += coordinator_contact.last_name;
    text += ',';
    return text;
}

// The answer on the file's line that begins with the label: up to the last
// "]" of the line, since an answer may hold one; empty when no line has it.
std::string_view answer_in_file(std::string_view bytes, std::string_view label)
{
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        size_t close = line.rfind(']');
        if (line.starts_with(label) && close != std::string_view::npos && close >= label.size())
            return line.substr(label.size(), close - label.size());
        start = end + 1;
    }
    return {};
}

} // namespace

std::string applicant_name_in_file(std::string_view bytes)
{
    return std::string(answer_in_file(bytes, form_fields[0].label)) + " " +
           std::string(answer_in_file(bytes, form_fields[1].label));
}

void write_application_file(const ApplicationForm& form)
{
    line_checkpoint(line_open_application_file);
    open_for_output(application_file_name, application_file_channel);

    LetterWriter letter;
    letter.whole_line(greeting());
    letter.whole_line("");
    letter.begin_line();
    letter.piece(signer_opening);
    letter.piece(form.first_name);
    letter.piece(" ");
    letter.piece(form.last_name);
    letter.last_piece(signer_closing);
    for (std::string_view text : letter_body)
        letter.whole_line(text);
    for (int line = 0; line < empty_lines_after_body; ++line)
        letter.whole_line("");
    for (const FormField& entry : form_fields) {
        letter.begin_line();
        letter.piece(entry.label);
        letter.piece(form.*entry.field);
        letter.last_piece("]");
    }

    line_checkpoint(line_first_screen_spacing);
    print_line("");
    line_checkpoint(line_second_screen_spacing);
    print_line("");
    line_checkpoint(line_close_files);
    close_all();
}
