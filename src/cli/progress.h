#pragma once

// How corvane-cli shows a run on standard error: on a terminal one line
// redrawn in place (table, tables done of total, rows, MB/s); otherwise one
// line per table, so logs and pipes stay readable.

#include <QElapsedTimer>
#include <cstdint>
#include <string>

#include "engine/backup_run.h"

namespace corvane::cli {

class TerminalProgress final : public engine::RunObserver {
public:
    TerminalProgress();
    ~TerminalProgress() override;

    void tableStarted(const std::string& table, int index, int count) override;
    void tableProgress(std::uint64_t rows, std::uint64_t bytes, int percent) override;
    // One line per restored table: the rows loaded beside the set's count.
    void tableRestored(const std::string& table, std::uint64_t loaded, std::uint64_t inSet,
                       bool counted) override;
    void packing(bool active) override;
    void unpacking(bool active) override;
    // SIGTERM or SIGINT (once WatchStopSignals() ran) stops the run.
    bool stopRequested() override;
    // Ends the redrawn line, so what follows starts on a line of its own.
    void finish();

private:
    void draw();

    bool terminal_;
    QElapsedTimer clock_;
    qint64 lastDraw_ = -1;
    std::string table_;
    int index_ = 0;
    int count_ = 0;
    std::uint64_t rows_ = 0;       // of the current table
    std::uint64_t bytes_ = 0;      // of the current table
    std::uint64_t doneBytes_ = 0;  // of the tables before it
    int percent_ = -1;
    bool drawn_ = false;
};

}  // namespace corvane::cli
