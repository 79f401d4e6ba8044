#include "export/rows.hpp"

#include <unistd.h>

#include <cerrno>

#include "acquisition/chunk.hpp"

namespace vuzevuz::csv {

void report_bad_channel(std::size_t ch, std::size_t n, Interruption* interruption) {
    if (was_interrupted(interruption)) return;  // an export told to end begins no write
    const std::string line = "Bad channel " + std::to_string(ch) + " at Event " + std::to_string(n) + "\n";
    // Descriptor 1 may be another thread's new file for a moment where the program closed its
    // standard output: it is written only while that cannot be, at once where it takes the line
    // without waiting, else through a descriptor of its own.
    const ssize_t now = write_standard_output_now(line);
    if (now == ssize_t(line.size())) return;
    if (now < 0 && errno == EBADF) return;  // closed
    const FileHandle out = standard_output();
    if (out.fd() < 0) {
        throw_if_exhausted(errno);
        return;  // closed meanwhile
    }
    (void)write_all(out.fd(), std::string_view(line).substr(now > 0 ? std::size_t(now) : 0), interruption);
}

bool table_fits_in_memory(std::size_t rows, std::size_t columns) {
    std::size_t cells = 0, bytes = 0;
    if (parsing::mul_overflows(rows, columns, cells) || parsing::mul_overflows(cells, sizeof(float), bytes)) return false;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return true;  // unknown: only the arithmetic limits
    std::size_t memory = 0;
    if (parsing::mul_overflows(std::size_t(pages), std::size_t(page), memory)) return true;
    return bytes <= memory;
}

std::expected<void, ExportError> write_header(CsvWriter& w, std::span<const std::size_t> channels, bool timing) {
    w.plain_field("acq_num");
    w.plain_field("evt_num");
    for (const std::size_t c : channels) {
        const std::string num = std::to_string(c);
        w.plain_field("windnum_ch" + num);
        w.plain_field("data_ch" + num);
        w.plain_field("time_ch" + num);
        if (timing) w.plain_field("timing_ch" + num);
    }
    if (auto r = w.end_record(); !r) return std::unexpected(ExportError::csv(std::move(r.error())));
    return {};
}

}  // namespace vuzevuz::csv
