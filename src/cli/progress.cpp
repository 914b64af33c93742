/*
 * Reports a backup's or restore's progress on standard error. On a terminal one status line is
 * redrawn in place, at most every kRedrawMs, and finish() ends it with a newline before any other
 * line is printed. When standard error is not a terminal, tableStarted prints one line per table
 * and there are no redraws. The rate counts bytes of finished tables too.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli/cli_support.h"

namespace corvane::cli {

namespace {
// Redraw at most this often (ms): a terminal is slow next to a table stream.
constexpr qint64 kRedrawMs = 200;
}  // namespace

TerminalProgress::TerminalProgress() : terminal_(isatty(STDERR_FILENO) == 1) {
    clock_.start();
}

TerminalProgress::~TerminalProgress() {
    finish();
}

// The bytes of the table just ended move into doneBytes_ before the counters are reset.
void TerminalProgress::tableStarted(const std::string& table, int index, int count) {
    doneBytes_ += bytes_;
    table_ = table;
    index_ = index;
    count_ = count;
    rows_ = bytes_ = 0;
    percent_ = -1;
    if (!terminal_) {
        std::fprintf(stderr, "  %s (%d/%d)\n", table.c_str(), index + 1, count);
        return;
    }
    draw();
}

void TerminalProgress::tableRestored(const std::string& table, std::uint64_t loaded,
                                     std::uint64_t inSet, bool counted) {
    // Kept separate from the full help so that finish() can close a half-drawn line before the
    // text in kUsage is printed.
    finish();
    if (counted) {
        std::fprintf(stderr, "  %s: %llu rows loaded, the set holds %llu\n", table.c_str(),
                     static_cast<unsigned long long>(loaded),
                     static_cast<unsigned long long>(inSet));
    } else {
        std::fprintf(stderr, "  %s: loaded\n", table.c_str());
    }
}

void TerminalProgress::tableProgress(std::uint64_t rows, std::uint64_t bytes, int percent) {
    rows_ = rows;
    bytes_ = bytes;
    percent_ = percent;
    // Values are always stored, but drawn only on a terminal and 200 ms after the last draw: a
    // call 150 ms later is skipped.
    if (terminal_ && clock_.elapsed() - lastDraw_ >= kRedrawMs) draw();
}

bool TerminalProgress::stopRequested() {
    return StopSignalled();
}

void TerminalProgress::packing(bool active) {
    if (!active) return;
    finish();
    std::fprintf(stderr, "  packing the set...\n");
}

void TerminalProgress::unpacking(bool active) {
    if (!active) return;
    finish();
    std::fprintf(stderr, "  unpacking the set...\n");
}

void TerminalProgress::draw() {
    lastDraw_ = clock_.elapsed();
    const double seconds = static_cast<double>(lastDraw_) / 1000.0;
    // e.g. 50,000,000 bytes after 10 s gives 5.0 MB/s; at zero seconds the rate is 0.
    const double mbps = seconds > 0 ? static_cast<double>(doneBytes_ + bytes_) / 1e6 / seconds : 0;
    std::string pct = percent_ >= 0 ? " " + std::to_string(percent_) + "%" : "";
    // \r and ESC [K return to the line's start and clear it, so a shorter line leaves no remains.
    std::fprintf(stderr, "\r\033[K  %s (%d/%d)%s  %llu rows  %.1f MB/s", table_.c_str(), index_ + 1,
                 count_, pct.c_str(), static_cast<unsigned long long>(rows_), mbps);
    std::fflush(stderr);
    drawn_ = true;
}

void TerminalProgress::finish() {
    if (!drawn_) return;
    std::fputc('\n', stderr);
    drawn_ = false;
}

}  // namespace corvane::cli
