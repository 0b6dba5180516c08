// Writes a picture as a VHDL package whose functions return the value of the pixel at a column
// and row: one if/elsif branch per pixel.
#pragma once

#include <cstdint>
#include <string>

#include "bitmap.h"
#include "output_file.h"

namespace pelvane {

struct PackageRequest {
    std::string source_path;   // goes into the header comment
    std::string package_name;  // written unchanged wherever the package is named
    bitmap::Bitmap* picture = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    bool colour_mode = false;  // off: one std_logic per pixel; on: 5-6-5 channels
    int bits = 8;              // significant bits kept per colour channel, 1..8
};

// The number of bits needed to hold v as an unsigned number: 0 for v <= 0, 30 at most.
int bits_needed(int32_t v);

// Streams the package text into `out`; a failed write shows in output_finish.
void write_vhdl_package(bitmap::OutputFile& out, const PackageRequest& request);

}  // namespace pelvane
