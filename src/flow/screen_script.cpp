// The interpreter of screen scripts: each step goes through the text screen
// operations, the answer input or the pause, after the check point of its line.
#include "flow/flow.h"

#include "runtime/runtime.h"

namespace {

void run_step(const ScriptStep& step)
{
    switch (step.kind) {
    case StepKind::clear:
        clear_screen();
        return;
    case StepKind::colours:
        set_colours(step.foreground, step.background, step.border);
        return;
    case StepKind::print_line:
        print_line(step.text.view());
        return;
    case StepKind::print_text:
        print_text(step.text.view());
        return;
    case StepKind::ask:
        application_form.*step.field = read_answer(step.text.view(), AnswerKind::string).text;
        return;
    case StepKind::pause:
        pause_prompt(step.pause_kind);
        return;
    }
}

} // namespace

void run_screen_script(ScreenScript script)
{
    for (const ScriptStep& step : script) {
        if (!step.continues_line) line_checkpoint(step.line);
        run_step(step);
    }
}
