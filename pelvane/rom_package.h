// Writes a picture as a VHDL package whose functions read the pixel from a constant array: the
// same declaration, functions and results as the branch form, in a form that synthesis tools
// turn into a ROM, and into block RAM when the caller registers what it reads.
#pragma once

#include "output_file.h"
#include "vhdl_package.h"

namespace pelvane {

// Streams the package text into `out`; a failed write shows in output_finish.
void write_rom_package(bitmap::OutputFile& out, const PackageRequest& request);

}  // namespace pelvane
