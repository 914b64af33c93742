#include "jobs/activity_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dataset/dataset_file.h"
#include "util/text.h"

namespace corvane::jobs {

namespace {

constexpr std::string_view kDateField = "DateCr";
constexpr std::string_view kMsgField = "Msg";

}  // namespace

dataset::FieldDefs ActivityLog::Fields() {
    return {
        {std::string(kDateField), dataset::FieldType::ftDateTime},
        {std::string(kMsgField), dataset::FieldType::ftString,
         static_cast<std::uint32_t>(kMsgLength)},
    };
}

ActivityLog::ActivityLog(const std::string& dataFolder, Clock& clock)
    : clock_(clock), data_(Fields()) {
    path_ = dataFolder;
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    path_ += kFileName;
}

Status ActivityLog::load(int keepDays) {
    Status loaded = dataset::LoadDatasetFile(data_, path_);
    if (!loaded.ok()) {
        // What could not be read stays on disk beside the log for the user.
        const std::string aside = path_ + ".damaged";
        if (std::rename(path_.c_str(), aside.c_str()) == 0) {
            loaded = Status::Error(loaded.code(),
                                   loaded.message() + " (the file was kept as " + aside + ")");
        } else {
            loaded = Status::Error(loaded.code(), loaded.message() + " (it could not be kept as " +
                                                      aside + ": " + std::strerror(errno) + ")");
        }
    }

    const dataset::DateTime cutoff = ToDatasetDateTime(clock_.now().addDays(-keepDays));
    const int dateIndex = data_.fieldIndex(kDateField);
    for (std::size_t i = data_.recordCount(); i-- > 0;) {
        const dataset::DateTime* when =
            data_.record(i)[static_cast<std::size_t>(dateIndex)].asDateTime();
        if (when && *when < cutoff) data_.remove(i);
    }
    return loaded;
}

Status ActivityLog::write(std::string_view text) {
    if (echo) echo(text);
    data_.append();
    Status s = data_.setValue(kDateField, ToDatasetDateTime(clock_.now()));
    if (s.ok()) s = data_.setValue(kMsgField, util::CutToCharacters(text, kMsgLength));
    if (s.ok()) s = data_.post();
    if (!s.ok()) {
        data_.cancel();
        return s;
    }
    return dataset::SaveDatasetFile(data_, path_, kTableName);
}

void ActivityLog::clear() {
    data_.clear();
}

dataset::DateTime ActivityLog::dateAt(std::size_t i) const {
    const dataset::Value& v =
        data_.record(i)[static_cast<std::size_t>(data_.fieldIndex(kDateField))];
    const dataset::DateTime* d = v.asDateTime();
    return d ? *d : dataset::DateTime{};
}

std::string ActivityLog::messageAt(std::size_t i) const {
    return data_.record(i)[static_cast<std::size_t>(data_.fieldIndex(kMsgField))].toText();
}

std::string ActivityLog::countText(const i18n::TMemos& messages) const {
    return messages.ValueOf("S_RecordCount") + "(" + std::to_string(count()) + ")";
}

}  // namespace corvane::jobs
