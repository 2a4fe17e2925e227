// Every screen of the application as a screen script: colour settings,
// printed rows, questions and pauses, each in its numbered line. The rows are
// built at compile time, so a text that misses its width fails the build.
#include "flow/flow.h"
#include "flow/network_texts.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace {

constexpr int line_spacing = 5;
constexpr int banner_indent = 17;
constexpr int banner_width = 79;
constexpr int completed_signature_indent = 2;
constexpr int incomplete_signature_indent = 37;
constexpr int echo_tag_column = 3;
constexpr int echo_description_column = 15;
constexpr int echo_mandatory_column = 70;
constexpr int contact_line_width = 20;
constexpr int page_1_prompt_width = 39;
constexpr int page_3_prompt_width = 46;
constexpr int longest_prose_line = 78;

// The build stops on a text that breaks its layout: a throw is not a
// constant expression.
constexpr void verify_layout(bool holds, const char* rule)
{
    if (!holds) throw rule;
}

// ---- Rows ----

constexpr ScreenText spaces(int width)
{
    ScreenText text;
    for (int column = 0; column < width; ++column)
        text.append(" ");
    return text;
}

// A text followed by spaces up to the width of its row.
constexpr ScreenText padded(std::string_view words, int width)
{
    verify_layout(static_cast<int>(words.size()) <= width, "a text is wider than its row");
    ScreenText text{words};
    text.append(spaces(width - static_cast<int>(words.size())).view());
    return text;
}

// A text that must be exactly as wide as its row says.
constexpr ScreenText exact(std::string_view words, int width)
{
    verify_layout(static_cast<int>(words.size()) == width, "a text is not as wide as its row");
    return ScreenText{words};
}

constexpr ScreenText joined(std::string_view first, std::string_view second)
{
    ScreenText text{first};
    text.append(second);
    return text;
}

constexpr ScreenText banner_row()
{
    return padded(joined(spaces(banner_indent).view(), banner_words).view(), banner_width);
}

// "  " + tag from column 3, description from column 15, "Yes"/"No" from column 70.
constexpr ScreenText echo_row(std::string_view tag, std::string_view description,
                              std::string_view mandatory)
{
    ScreenText text = spaces(echo_tag_column - 1);
    text.append(padded(tag, echo_description_column - echo_tag_column).view());
    text.append(padded(description, echo_mandatory_column - echo_description_column).view());
    text.append(padded(mandatory, screen_width - echo_mandatory_column + 1).view());
    return text;
}

constexpr ScreenText dashes(int count)
{
    ScreenText text;
    for (int column = 0; column < count; ++column)
        text.append("-");
    return text;
}

// The rule under and over the column heads of the echo list.
constexpr ScreenText echo_separator()
{
    ScreenText text = spaces(2);
    text.append(dashes(11).view());
    text.append(" ");
    text.append(dashes(54).view());
    text.append(" ");
    text.append(dashes(9).view());
    text.append(spaces(2).view());
    return text;
}

// The label at column 1, the address right-aligned to end in column 20.
constexpr ScreenText contact_line(NodeContact contact)
{
    int gap = contact_line_width - static_cast<int>(contact.label.size()) -
              static_cast<int>(contact.address.size());
    verify_layout(gap >= 1, "a contact line is wider than 20 characters");
    ScreenText text =
        padded(contact.label, contact_line_width - static_cast<int>(contact.address.size()));
    text.append(contact.address);
    return text;
}

// A prompt of the form pages: the question, spaces, and ":'(" ending the width.
constexpr ScreenText form_prompt(std::string_view prompt, int width)
{
    verify_layout(prompt.ends_with(":'("), "a form prompt ends with :'(");
    return exact(prompt, width);
}

// ---- Steps ----

constexpr ScriptStep step(int line, StepKind kind)
{
    ScriptStep made;
    made.line = line;
    made.kind = kind;
    return made;
}

constexpr ScriptStep clear(int line)
{
    return step(line, StepKind::clear);
}

constexpr ScriptStep colours(int line, int foreground, int background, int border)
{
    ScriptStep made = step(line, StepKind::colours);
    made.foreground = static_cast<uint8_t>(foreground);
    made.background = static_cast<uint8_t>(background);
    made.border = static_cast<uint8_t>(border);
    return made;
}

constexpr ScriptStep row(int line, ScreenText text = {})
{
    ScriptStep made = step(line, StepKind::print_line);
    made.text = text;
    return made;
}

constexpr ScriptStep open_row(int line, ScreenText text)
{
    ScriptStep made = step(line, StepKind::print_text);
    made.text = text;
    return made;
}

constexpr ScriptStep ask(int line, ScreenText prompt, std::string ApplicationForm::*field)
{
    ScriptStep made = step(line, StepKind::ask);
    made.text = prompt;
    made.field = field;
    return made;
}

constexpr ScriptStep pause(int line, AnswerKind kind)
{
    ScriptStep made = step(line, StepKind::pause);
    made.pause_kind = kind;
    return made;
}

// A step standing in the same numbered line as the step before it.
constexpr ScriptStep continued(ScriptStep step, int line)
{
    step.line = line;
    step.continues_line = true;
    return step;
}

template <size_t count>
constexpr std::array<ScriptStep, count> empty_rows(int first_line)
{
    std::array<ScriptStep, count> steps{};
    for (size_t index = 0; index < count; ++index)
        steps[index] = row(first_line + static_cast<int>(index) * line_spacing);
    return steps;
}

template <size_t count>
constexpr std::array<ScriptStep, count> prose_rows(int first_line, const ProseLine (&lines)[count])
{
    std::array<ScriptStep, count> steps{};
    for (size_t index = 0; index < count; ++index) {
        const ProseLine& line = lines[index];
        verify_layout(line.width <= longest_prose_line, "a prose line would wrap");
        steps[index] =
            row(first_line + static_cast<int>(index) * line_spacing, padded(line.text, line.width));
    }
    return steps;
}

// The coordinator's signature row: the indent, "~~~", the name with its
// initials in light blue and the other letters in light cyan, "___".
constexpr std::array<ScriptStep, 10> signature(int line, int indent)
{
    const std::string_view first = coordinator_contact.first_name;
    const std::string_view last = coordinator_contact.last_name;
    ScreenText opening = spaces(indent);
    opening.append("~~~");
    opening.append(first.substr(0, 1));
    auto piece = [line](ScreenText text) { return continued(open_row(line, text), line); };
    return {
        colours(line, 9, 0, 0),
        piece(opening),
        continued(colours(0, 11, 0, 0), line),
        piece(first.substr(1)),
        continued(colours(0, 9, 0, 0), line),
        piece(joined(" ", last.substr(0, 1))),
        continued(colours(0, 11, 0, 0), line),
        piece(last.substr(1)),
        continued(colours(0, 9, 0, 0), line),
        continued(row(0, "___"), line),
    };
}

// Every form page opens with a clear and the same title bar.
constexpr std::array<ScriptStep, 5> form_title_bar(int first_line)
{
    return {
        clear(first_line),
        colours(first_line + 5, 14, 9, 0),
        row(first_line + 10, padded("  ZOV-Net Application Form...", 78)),
        row(first_line + 15),
        row(first_line + 20),
    };
}

// A postal question of page 4: the question in green, an empty row, the
// answer typed in light red at column 1, an empty row.
constexpr std::array<ScriptStep, 6> postal_question(int first_line, std::string_view question,
                                                    std::string ApplicationForm::*field)
{
    return {
        colours(first_line, 2, 0, 0),       row(first_line + 5, question),   row(first_line + 10),
        colours(first_line + 15, 12, 0, 0), ask(first_line + 20, "", field), row(first_line + 25),
    };
}

template <typename Part>
constexpr size_t step_count = 1;
template <size_t count>
constexpr size_t step_count<std::array<ScriptStep, count>> = count;

// Joins single steps and runs of steps into one table.
template <typename... Parts>
constexpr auto script(const Parts&... parts)
{
    std::array<ScriptStep, (step_count<Parts> + ...)> steps{};
    size_t next = 0;
    auto add = [&](const auto& part) {
        if constexpr (std::is_same_v<std::decay_t<decltype(part)>, ScriptStep>) {
            steps[next++] = part;
        } else {
            for (const ScriptStep& step : part)
                steps[next++] = step;
        }
    };
    (add(parts), ...);
    return steps;
}

struct EchoArea {
    std::string_view tag;
    std::string_view description;
    std::string_view mandatory;
};

constexpr EchoArea echo_areas[] = {
    {"ZOV_ACOUST", "Acoustical Instrument Conference", "No"},
    {"ZOV_BBSADS", "Bulletin Board Ads", "No"},
    {"ZOV_BST", "Buy, Sell / Swap, Trade", "No"},
    {"ZOV_COMM", "Commercial Radio / Production Conference", "No"},
    {"ZOV_COPYRT", "Copyright Information", "No"},
    {"ZOV_GENERAL", "General Chatter", "Yes"},
    {"ZOV_MIDI", "Midi And Digital Music Conference", "No"},
    {"ZOV_PUBLIC", "Public Broadcasting / Production Conference", "No"},
    {"ZOV_PUBLISH", "Publishing Conference", "No"},
    {"ZOV_RECORD", "Recording Conference", "No"},
    {"ZOV_REFER", "Musician's Referral Service", "No"},
    {"ZOV_SYSOPS", "SysOp's Only", "Yes"},
    {"ZOV_TELE", "Television Communication", "No"},
};

constexpr size_t echo_area_count = std::size(echo_areas);

constexpr std::array<ScriptStep, echo_area_count> echo_rows(int first_line)
{
    std::array<ScriptStep, echo_area_count> steps{};
    for (size_t index = 0; index < echo_area_count; ++index) {
        const EchoArea& area = echo_areas[index];
        steps[index] = row(first_line + static_cast<int>(index) * line_spacing,
                           echo_row(area.tag, area.description, area.mandatory));
    }
    return steps;
}

// The tables below list one step per row, as a listing of the script reads.
// clang-format off

// ---- Information screens ----

// Follows the start-up wipe and clear; it has no clear of its own.
constexpr auto title_steps = script(
    colours(20, 15, 1, 0),
    row(25, banner_row()),
    row(30),
    colours(35, 14, 0, 0),
    empty_rows<7>(40),
    row(75, padded("                  Thank you for your interest in ZOV-Net...", 61)),
    row(80),
    row(85, exact("     In just a moment or so, you will be taken through the basic steps", 70)),
    row(90),
    row(95, exact("                 to apply for membership into the Network...", 60)),
    empty_rows<9>(100),
    pause(145, AnswerKind::integer));

constexpr auto echo_list_steps = script(
    clear(200),
    colours(205, 14, 1, 1),
    row(210, spaces(80)),
    row(215, padded("           The following is a list of available echo's on ZOV-Net...", 80)),
    row(220, spaces(80)),
    colours(225, 2, 1, 1),
    row(230, echo_separator()),
    colours(235, 14, 1, 1),
    row(240, echo_row("Echo Tag", "Description", "Mandatory")),
    colours(245, 2, 1, 1),
    row(250, echo_separator()),
    row(255, spaces(80)),
    colours(260, 15, 1, 1),
    echo_rows(265),
    row(330, spaces(80)),
    empty_rows<2>(335),
    pause(345, AnswerKind::string));

constexpr auto rules_steps = script(
    clear(400),
    colours(405, 14, 1, 1),
    row(410, padded("  ZOV-Net's Basic Rules And Regulation's...", 79)),
    empty_rows<2>(415),
    colours(425, 2, 0, 0),
    row(430, padded("  The following are general guidelines to ZOV-Net, and will be enforced by", 78)),
    row(435, exact("the moderators of the various echo areas!", 41)),
    empty_rows<2>(440),
    colours(450, 12, 0, 0),
    row(455, exact("    [A]... No foul language whatsoever in any public bases", 58)),
    row(460),
    row(465, exact("    [B]... No flaming at all, keep it in Net Mail", 49)),
    row(470),
    row(475, exact("    [C]... Keep on topic at all times", 37)),
    row(480),
    row(485, exact("    [D]... Do not post in the General Chat area if a dedicated area exists", 74)),
    row(490),
    row(495, exact("    [E]... Have fun, it's only a hobby!!!", 41)),
    empty_rows<7>(500),
    pause(535, AnswerKind::integer));

constexpr auto intentions_steps = script(
    clear(600),
    colours(605, 14, 1, 0),
    row(610, padded("  ZOV-Net's N.C.'s Intention's...", 79)),
    empty_rows<2>(615),
    colours(625, 2, 0, 0),
    prose_rows(630, intentions_paragraph_1),
    row(640),
    prose_rows(645, intentions_paragraph_2),
    row(675),
    prose_rows(680, intentions_paragraph_3),
    empty_rows<5>(705),
    pause(730, AnswerKind::integer));

constexpr auto background_steps = script(
    clear(800),
    colours(805, 14, 1, 0),
    row(810, padded("  ZOV-Net's N.C.'s Background...", 78)),
    empty_rows<2>(815),
    colours(825, 2, 0, 0),
    prose_rows(830, background_paragraph_1),
    row(860),
    prose_rows(865, background_paragraph_2),
    row(900),
    prose_rows(905, background_paragraph_3),
    empty_rows<2>(920),
    pause(930, AnswerKind::integer));

// ---- Form pages ----

constexpr auto page_1_steps = script(
    form_title_bar(1000),
    colours(1025, 2, 0, 0),
    ask(1030, form_prompt("What Is Your First name             :'(", page_1_prompt_width), &ApplicationForm::first_name),
    row(1035),
    ask(1040, form_prompt("What Is Your Last name              :'(", page_1_prompt_width), &ApplicationForm::last_name),
    row(1045),
    ask(1050, form_prompt("What Is Your Alias / Handle         :'(", page_1_prompt_width), &ApplicationForm::alias),
    row(1055),
    ask(1060, form_prompt("What Is The Name Of Your Bbs        :'(", page_1_prompt_width), &ApplicationForm::bbs_name),
    row(1065),
    row(1070, "What Is Your Bbs Phone Number"),
    ask(1075, form_prompt("  With Area Code  xxx xxx-xxxx      :'(", page_1_prompt_width), &ApplicationForm::bbs_phone),
    row(1080),
    ask(1085, form_prompt("What Are Your Operating Hours       :'(", page_1_prompt_width), &ApplicationForm::operating_hours),
    row(1090),
    ask(1095, form_prompt("What Is Your Modem Make / Type      :'(", page_1_prompt_width), &ApplicationForm::modem_make),
    row(1100),
    ask(1105, form_prompt("What Is Your Modem's Baud Rate      :'(", page_1_prompt_width), &ApplicationForm::baud_rate),
    empty_rows<4>(1110),
    pause(1130, AnswerKind::string));

// The six flag lines form a staircase, three more spaces each.
constexpr auto page_2_steps = script(
    form_title_bar(1200),
    colours(1225, 2, 0, 0),
    row(1230, " --- Your Specific Protocol Flags ---"),
    row(1235),
    row(1240, "   [1]... V32 (9600)"),
    row(1245),
    row(1250, "      [2]... V32b (14400)"),
    row(1255),
    row(1260, "         [3]... V42"),
    row(1265),
    row(1270, "            [4]... V42b"),
    row(1275),
    row(1280, "               [5]... HST"),
    row(1285),
    row(1290, "                  [6]... MNP"),
    row(1295),
    colours(1300, 12, 0, 0),
    row(1305),
    row(1310, "Please Select The Appropriate Numbers For Your System..."),
    row(1315, " Do not skip spaces or use comma's!!!  (e.g.,1345)..."),
    row(1320),
    colours(1325, 14, 0, 0),
    ask(1330, "", &ApplicationForm::modem_flags),
    row(1335),
    pause(1340, AnswerKind::string));

constexpr auto page_3_steps = script(
    form_title_bar(1400),
    colours(1425, 2, 0, 0),
    row(1430, "If Any Other Special Conditions Apply"),
    row(1435, "  Specify Them Here... (e.g., No Crash Mail, Mail Only, etc.)"),
    colours(1440, 12, 0, 0),
    row(1445),
    ask(1450, "", &ApplicationForm::other_conditions),
    colours(1455, 2, 0, 0),
    row(1460),
    ask(1465, form_prompt("Name Of BBs Software                       :'(", page_3_prompt_width), &ApplicationForm::bbs_software),
    row(1470),
    ask(1475, form_prompt("Name Of Mailer (e.g.,DB-FD-Binkley)        :'(", page_3_prompt_width), &ApplicationForm::mailer),
    row(1480),
    ask(1485, form_prompt("Name Of Tosser/Packer (e.g.,G-Echo)        :'(", page_3_prompt_width), &ApplicationForm::tosser),
    row(1490),
    ask(1495, form_prompt("City / State or Province / Country         :'(", page_3_prompt_width), &ApplicationForm::location),
    empty_rows<2>(1500),
    row(1510, "If ZOV Does Not Have A Host Or Hub In"),
    ask(1515, form_prompt(" Your Area, Are You Willing To Become One  :'(", page_3_prompt_width), &ApplicationForm::hub_willing),
    empty_rows<4>(1520),
    pause(1540, AnswerKind::string));

constexpr auto page_4_steps = script(
    form_title_bar(1600),
    postal_question(1625, "Please Enter Your Personal Mailing Address", &ApplicationForm::mailing_address),
    postal_question(1655, "Please Enter Your City", &ApplicationForm::city),
    postal_question(1685, "Please Enter Your State", &ApplicationForm::state),
    postal_question(1715, "Please Enter Your Zip-Code", &ApplicationForm::zip_code),
    postal_question(1745, "Please Enter Your Date Of Birth (e.g.,01/01/93)", &ApplicationForm::birth_date),
    pause(1775, AnswerKind::string));

// Ends with the colours of the agreement prompt, which follows at once.
constexpr auto page_5_steps = script(
    form_title_bar(1800),
    colours(1825, 2, 0, 0),
    row(1830, "Please Enter Your Voice Phone Number"),
    row(1835),
    colours(1840, 12, 0, 0),
    ask(1845, "", &ApplicationForm::voice_phone),
    empty_rows<2>(1850),
    colours(1860, 2, 0, 0),
    row(1865, "By Sending In This Form, You Agree To Comply With All Specified Rules"),
    row(1870, "And Regualtion's Of ZOV-Net..."),
    row(1875),
    colours(1880, 12, 0, 0));

// ---- Closing screens ----

constexpr auto completed_steps = script(
    clear(2740),
    colours(2745, 14, 9, 0),
    row(2750, padded("  ZOV-Net Application Form Completed...", 78)),
    empty_rows<2>(2755),
    colours(2765, 2, 0, 0),
    row(2770, padded(" Thank you for taking the time to fill out the application, please send", 72)),
    row(2775, joined("the file ZOV-NET.APP to your nearest host/hub, or directly to ", coordinator_contact.direct_address)),
    row(2780),
    colours(2785, 28, 0, 0),
    row(2790, "Important:"),
    row(2795),
    colours(2800, 14, 0, 0),
    row(2805, padded(" Nodelist's and Files will be distributed on Friday Night / Saturday", 69)),
    row(2810, padded("mornings... If you have any further question's please direct them", 66)),
    row(2815, exact("directly to me at one of the below listed nodes...", 50)),
    empty_rows<2>(2820),
    colours(2830, 14, 0, 0),
    row(2835, contact_line(coordinator_contact.nodes[0])),
    row(2840, contact_line(coordinator_contact.nodes[1])),
    row(2845, contact_line(coordinator_contact.nodes[2])),
    row(2850, contact_line(coordinator_contact.nodes[3])),
    empty_rows<2>(2855),
    colours(2865, 9, 0, 0),
    signature(2870, completed_signature_indent),
    row(2875),
    colours(2880, 11, 0, 0),
    row(2885, exact("  Net Coordinator of ZOV-Net...", 31)));

// Shown while the falling sweep is queued.
constexpr auto refusal_warning_steps = script(
    colours(line_refusal_warning, 28, 0, 0),
    continued(row(0, exact("  Application Not Being Saved!!", 31)), line_refusal_warning));

constexpr auto incomplete_steps = script(
    clear(3030),
    colours(3035, 14, 9, 0),
    row(3040, padded("  ZOV-Net Application Form Incomplete...", 78)),
    empty_rows<2>(3045),
    colours(3055, 28, 0, 0),
    row(3060, "Warning:"),
    empty_rows<2>(3065),
    colours(3075, 14, 0, 0),
    row(3080, padded("  You have decided not to comply with the rules and regulations, therefore", 78)),
    row(3085, exact("we will not process your application at this time, if you decide in the", 71)),
    row(3090, exact("future that you may change your mind, simply re-execute this program...", 71)),
    row(3095),
    row(3100, exact("  Thank you for your time and consideration...", 46)),
    empty_rows<2>(3105),
    colours(3115, 9, 0, 0),
    signature(3120, incomplete_signature_indent),
    row(3125),
    colours(3130, 11, 0, 0),
    row(3135, exact(joined(spaces(incomplete_signature_indent).view(), "Net Coordinator of ZOV-Net...").view(), 66)));

// clang-format on

// ---- Line numbers ----

// The steps of the scripts, taken in the order the run meets them, stand in
// growing lines, and each script lies between the lines that surround it.
constexpr bool lines_grow(int after, std::initializer_list<ScreenScript> scripts, int before)
{
    int previous = after;
    for (ScreenScript steps : scripts) {
        for (const ScriptStep& step : steps) {
            bool in_order = step.continues_line ? step.line == previous : step.line > previous;
            if (!in_order) return false;
            previous = step.line;
        }
    }
    return previous < before;
}

static_assert(lines_grow(line_text_mode,
                         {title_steps, echo_list_steps, rules_steps, intentions_steps,
                          background_steps, page_1_steps, page_2_steps, page_3_steps, page_4_steps,
                          page_5_steps},
                         line_agreement_prompt));
static_assert(lines_grow(line_completed_wipe, {completed_steps}, line_end_agreed));
static_assert(lines_grow(line_sweep_parameters, {refusal_warning_steps}, line_refusal_sweep));
static_assert(lines_grow(line_refusal_sweep, {incomplete_steps}, line_end_refused));
static_assert(refusal_warning_steps[0].line == line_refusal_warning);

} // namespace

const ScreenScript information_screens[information_screen_count] = {
    title_steps, echo_list_steps, rules_steps, intentions_steps, background_steps,
};

const ScreenScript form_pages[form_page_count] = {
    page_1_steps, page_2_steps, page_3_steps, page_4_steps, page_5_steps,
};

const ScreenScript completed_screen = completed_steps;
const ScreenScript refusal_warning = refusal_warning_steps;
const ScreenScript incomplete_screen = incomplete_steps;
