// Writes an activity log of N entries (default one million) the way earlier
// versions stored it (DateCr, Msg text 60), dated over the last hour, for
// bench/run-log-bench.sh. Usage: corvane_log_fill FILE [N]

#include <QDateTime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dataset/cds_writer.h"

using namespace corvane::dataset;
using corvane::Status;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: corvane_log_fill FILE [N]\n", stderr);
        return 2;
    }
    const long n = argc > 2 ? std::atol(argv[2]) : 1000000;
    auto w =
        CdsWriter::Create(argv[1], "BackUpLog",
                          {{"DateCr", FieldType::ftDateTime}, {"Msg", FieldType::ftString, 60}});
    if (!w.ok()) {
        std::fprintf(stderr, "%s\n", w.status().message().c_str());
        return 1;
    }
    // Local times, as the log stores its dates; three milliseconds apart.
    const QDateTime start = QDateTime::currentDateTime().addSecs(-3600);
    const QDate d = start.date();
    const QTime t = start.time();
    const std::int64_t base =
        DateTime::FromParts(Date::FromYmd(d.year(), static_cast<unsigned>(d.month()),
                                          static_cast<unsigned>(d.day())),
                            Time::FromHms(t.hour(), t.minute(), t.second(), 0))
            .micros;
    for (long i = 0; i < n; ++i) {
        (*w)->addDateTime(DateTime{base + i * 3000});
        (*w)->addText("shop 備份完成 時間 0分1秒 table items " + std::to_string(i));
        if (Status s = (*w)->endRow(); !s.ok()) {
            std::fprintf(stderr, "%s\n", s.message().c_str());
            return 1;
        }
    }
    Status s = (*w)->finish();
    if (!s.ok()) std::fprintf(stderr, "%s\n", s.message().c_str());
    return s.ok() ? 0 : 1;
}
