// The floor the image benchmarks measure against: libjpeg alone with the
// settings of the image result (quality 90 with baseline tables, the
// floating-point DCT), R,G,B rows in, the file written into a reused memory
// buffer that libjpeg grows when it must.
#pragma once

#include <jpeglib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace vlx::bench {

// Encodes width x height R,G,B pixels into buffer (capacity bytes, grown by
// libjpeg when too small); returns the size of the file.
inline size_t BareJpegEncode(const std::vector<uint8_t>& rgb, int32_t width, int32_t height,
                             unsigned char*& buffer, unsigned long& capacity) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned long size = capacity;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.dct_method = JDCT_FLOAT;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPROW> rows(static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        rows[static_cast<size_t>(y)] = const_cast<JSAMPROW>(rgb.data()) +
                                       static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline,
                             cinfo.image_height - cinfo.next_scanline);
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    if (size > capacity) capacity = size;  // libjpeg grew the buffer
    return size;
}

}  // namespace vlx::bench
