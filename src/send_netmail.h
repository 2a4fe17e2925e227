// --send-netmail: application files queued as netmail without a run of the
// form, for a hub that collects its callers' folders, and to send again one
// that could not be queued.
#pragma once

#include <string>
#include <vector>

// Queues each file as netmail_settings say, one line per file on standard
// error; the exit status: 0 when all were queued, 4 when any was not, 130
// after Ctrl+C, and a termination signal ends it by that signal once the
// file being queued is done.
int send_netmail_files(const std::vector<std::string>& files);
