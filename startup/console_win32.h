// What the start-up and the interruption handler on Windows share: the console's code page as the
// user had it.
#pragma once

namespace startup {

// The output code page the console had before the run changed it.
void remember_console_code_page(unsigned code_page);
// Gives the console back the output code page it had before the run, when the run changed it.
void restore_console_code_page_now();

}  // namespace startup
