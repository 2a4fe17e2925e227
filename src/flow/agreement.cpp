// The agreement prompt: one key, Y or y to save the application, N or n to
// refuse it; any other key asks again on the next row.
#include "flow/flow.h"

#include "runtime/runtime.h"

namespace {

constexpr std::string_view agreement_prompt = "Is This Understood...<Yes/No>  :'(";
constexpr std::string_view agreement_keys = "YNyn";
// The outcome of each position in "YNyn".
constexpr Agreement agreement_outcomes[] = {Agreement::yes, Agreement::no, Agreement::yes,
                                            Agreement::no};

} // namespace

float choice_index(std::string_view key)
{
    if (key.size() != 1) return 0.0f;
    size_t position = agreement_keys.find(key.front());
    if (position == std::string_view::npos) return 0.0f;
    return static_cast<float>(position + 1);
}

// The key is not echoed; the check point after the read takes a break that
// came while waiting before the key is acted on.
Agreement ask_agreement(ApplicationForm& form)
{
    float choice = 0.0f;
    do {
        line_checkpoint(line_agreement_prompt);
        print_line("");
        print_text(agreement_prompt);
        line_checkpoint(line_agreement_key);
        form.agreement_key = read_key();
        choice = choice_index(form.agreement_key);
        line_checkpoint(line_agreement_choice);
    } while (choice == 0.0f);
    return agreement_outcomes[static_cast<int>(choice) - 1];
}
