#pragma once

// A change of one job as a user gives it (corvane-cli job add|edit, the
// control channel, later the window): the fields to set, in the order given,
// and what the change may do to a damaged table. The same rules apply
// whether the change is made on the files or by the running scheduler.

#include <QJsonObject>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/job_kinds.h"
#include "jobs/job_table.h"
#include "util/status.h"

namespace corvane::jobs {

struct JobChange {
    bool restore = false;  // a new job: a restore job (add only)
    // Field and value, in the order given; choices in their shipped text or
    // English name (NormaliseChoices).
    std::vector<std::pair<std::string, std::string>> values;
    std::map<std::string, bool> flags;    // the boolean fields
    std::optional<std::string> password;  // clear text; nullopt leaves it
    // A damaged table is changed only with this: the jobs recovered from it
    // are then written with the change.
    bool acceptRecovered = false;

    QJsonObject toJson() const;
    // InvalidArgument for a change the channel cannot have sent.
    static Result<JobChange> FromJson(const QJsonObject& json);
};

// Turns every choice value given in English into the shipped text of the
// list of a job of `kind`; InvalidArgument naming the field, the value and
// both lists when it is in neither.
Status NormaliseChoices(JobChange& change, JobKind kind);

// The row of the job `which` names: a row number or an ID (JobTable::idOf);
// NotFound saying there is none.
Result<int> FindJob(const JobTable& table, std::string_view which);

// Adds a job with the change applied and posts it (the table is written).
// Gives the new job's ID. On a refusal nothing is kept.
Result<std::string> AddJob(JobTable& table, JobChange change);
// Changes job `row`'s fields (its kind stays) and posts it; gives its ID.
Result<std::string> EditJob(JobTable& table, int row, JobChange change);
// Deletes job `row` (the headless prompts answer the question Yes).
Status RemoveJob(JobTable& table, int row, bool acceptRecovered);

}  // namespace corvane::jobs
