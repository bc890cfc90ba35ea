// The Device Manager stand-in: lists the devices of the machine root, opens a device's
// property sheet from its page providers as Windows does, prints its pages and performs a
// script of a person's actions on them. The program devmgr is a thin command line over it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace devmgr {

// `devmgr list`: one line a device: instance id, present or not, description.
int list(std::ostream& out);

// `devmgr show INSTANCE_ID`: opens the sheet, shows every page in turn and prints it,
// then closes the sheet with Cancel. 0 when the sheet opened, 2 otherwise.
int show(const std::string& instance_id, std::ostream& out);

// `devmgr run INSTANCE_ID SCRIPT`: performs the steps, one a line ('#' starts a comment):
//   page N                      show the N-th page (1-based)
//   select ID INDEX | select ID "TEXT"   pick an entry of a list or combo box
//   check ID on|off             set a check box or radio button
//   trackbar ID POSITION        move a trackbar
//   click ID                    press a button
//   type ID TEXT                type into an edit control
//   answer yes|no|ok|cancel|retry|abort|ignore   the answer of the next message box
//   apply | ok | cancel         the sheet's buttons
// While a modal dialog runs, the steps act on it. After each step the result, the new
// message boxes and broadcasts and the page (or dialog) are printed. A sheet still open at
// the end is cancelled. Once the sheet has closed, a property change the pages left pending
// (DI_FLAGSEX_PROPCHANGE_PENDING) restarts the device, as Device Manager does. The whole script is
// checked first: a step of unknown verb or form is reported with its line and nothing runs. 0 when
// every step succeeded, 1 when one failed, 2 when the script is not well formed or the sheet could
// not be opened.
int run(const std::string& instance_id, const std::vector<std::string>& steps, std::ostream& out);

} // namespace devmgr
