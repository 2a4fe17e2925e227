// The application record: the answers of the form pages and the agreement
// key, with the label each one carries in the application file.
#include "flow/flow.h"

ApplicationForm application_form;

const FormField form_fields[form_field_count] = {
    {&ApplicationForm::first_name, "First Name  ["},
    {&ApplicationForm::last_name, "Last Name  ["},
    {&ApplicationForm::alias, "Alias  ["},
    {&ApplicationForm::bbs_name, "BBs Name  ["},
    {&ApplicationForm::bbs_phone, "BBs Number  ["},
    {&ApplicationForm::operating_hours, "Hours Of Operation  ["},
    {&ApplicationForm::modem_make, "Modem Make/Model  ["},
    {&ApplicationForm::baud_rate, "Modem Baud Rate  ["},
    {&ApplicationForm::modem_flags, "Modem Flags  ["},
    {&ApplicationForm::other_conditions, "Other Conditions  ["},
    {&ApplicationForm::bbs_software, "BBs Software  ["},
    {&ApplicationForm::mailer, "Front End Mailer  ["},
    {&ApplicationForm::tosser, "Mail Tosser/Packer  ["},
    {&ApplicationForm::location, "City State Province Country  ["},
    {&ApplicationForm::hub_willing, "Willing To Become A Host/Hub  ["},
    {&ApplicationForm::mailing_address, "Mailing Address  ["},
    {&ApplicationForm::city, "City  ["},
    {&ApplicationForm::state, "State  ["},
    {&ApplicationForm::zip_code, "Zip-Code  ["},
    {&ApplicationForm::birth_date, "D.O.B.  ["},
    {&ApplicationForm::voice_phone, "Voice Number  ["},
    {&ApplicationForm::agreement_key, "Agreed Upon Rules  ["},
};
