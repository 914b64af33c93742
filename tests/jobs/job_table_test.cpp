/*
 * Tests JobTable, the editable table of backup and restore jobs kept as a CDS dataset file,
 * BackUpWork.Cds, in a data folder. The fixture gives each test private HOME, XDG_DATA_HOME and
 * XDG_CONFIG_HOME folders, a FakeClock and RecordingPrompts. MakeTable builds a table over that
 * folder, so one table can write and a fresh one can load to check the round trip. An edit starts
 * with newBackupJob, newRestoreJob or editRow, continues with setField calls and ends with post or
 * cancel. post validates the row, rewrites the file and refreshes the snapshot the scheduler
 * reads.
 */
#include "jobs/job_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "dataset/cds_reader.h"
#include "dataset/cds_writer.h"
#include "db/alias_params.h"
#include "fake_clock.h"
#include "i18n/message_defaults.h"
#include "jobs/job_lists.h"
#include "test_support.h"

namespace corvane::jobs {
namespace {

using corvane::testing::FakeClock;
using corvane::testing::ReadWholeFile;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::WriteWholeFile;
using dataset::FieldType;
using dataset::Value;

// Stands in for the user: ask records each question and returns the preset answer, and notice
// records each text. Tests can then check which prompts a step raised and steer the yes/no
// replies.
class RecordingPrompts final : public JobPrompts {
public:
    bool ask(const std::string& question) override {
        questions.push_back(question);
        return answer;
    }
    void notice(const std::string& text) override { notices.push_back(text); }

    bool answer = true;
    std::vector<std::string> questions;
    std::vector<std::string> notices;
};

// Builds a local-time QDateTime with zero seconds.
QDateTime At(int y, int m, int d, int h, int min) {
    return QDateTime(QDate(y, m, d), QTime(h, min));
}

// A private home, data and config folder per test, so defaults, the alias
// file and the key file never touch the real ones.
class JobTableTest : public ::testing::Test {
protected:
    // The ScopedEnv members take paths from root_, which is declared before them and so already
    // exists. The body creates the target folder because AddBackup's PATH must name an existing
    // folder to post without the missing-folder question.
    JobTableTest()
        : home_("HOME", root_.file("home")),
          data_("XDG_DATA_HOME", root_.file("data")),
          config_("XDG_CONFIG_HOME", root_.file("config")) {
        std::filesystem::create_directories(root_.file("home"));
        std::filesystem::create_directories(folder());
        std::filesystem::create_directories(target());
    }

    std::string folder() const { return root_.file("data/Corvane"); }
    std::string target() const { return root_.file("target"); }
    std::string tableFile() const { return folder() + "/BackUpWork.Cds"; }

    // The dbName given here becomes a new row's DBNAME, as NewRowsTakeTheDefaults shows with an
    // unknown alias.
    std::unique_ptr<JobTable> MakeTable(std::string dbName = {}) {
        return std::make_unique<JobTable>(folder(), clock_, prompts_, i18n::MainFormMessages(),
                                          std::move(dbName));
    }

    // A backup job that posts: database and an existing folder set.
    void AddBackup(JobTable& t, std::string_view name = "每日備份工作") {
        t.newBackupJob();
        ASSERT_TRUE(t.chooseBackupJobName(name).ok());
        ASSERT_TRUE(t.setField("DBNAME", "SALES").ok());
        ASSERT_TRUE(t.setField("PATH", target()).ok());
    }

    // Declaration order matters: root_ is built before the ScopedEnv members that read paths from
    // it and destroyed after them.
    TempDir root_;
    ScopedEnv home_, data_, config_;
    FakeClock clock_{At(2024, 3, 6, 8, 30)};  // a Wednesday
    RecordingPrompts prompts_;
};

TEST_F(JobTableTest, NewRowsTakeTheDefaults) {
    auto t = MakeTable("NOSUCHALIAS");
    t->newBackupJob();
    EXPECT_EQ(t->editValue("TPS"), Value(1));
    EXPECT_EQ(t->editValue("PRONAME"), Value("每日備份工作"));
    EXPECT_EQ(t->editValue("TYPES"), Value("每日備份"));
    EXPECT_EQ(t->editValue("BTYPES"), Value(0));
    EXPECT_EQ(t->editValue("RECVOID"), Value("180天"));
    EXPECT_EQ(t->editValue("HR"), Value("08"));
    EXPECT_EQ(t->editValue("MN"), Value("00"));
    EXPECT_EQ(t->editValue("DY"), Value("06"));
    EXPECT_EQ(t->editValue("PATH"), Value(root_.file("home") + "/備份資料"));
    EXPECT_EQ(t->editValue("DBNAME"), Value("NOSUCHALIAS"));
    EXPECT_EQ(t->editValue("DBTYPE"), Value("3")) << "an unknown alias is kind 0";
    EXPECT_EQ(t->editValue("AUTODIR"), Value(true));
    EXPECT_EQ(t->editValue("DOINDEX"), Value(true));
    EXPECT_EQ(t->editValue("BMN"), Value(3));
    EXPECT_EQ(t->editValue("WEEK"), Value("三"));
    EXPECT_TRUE(prompts_.questions.empty()) << "the default path is set without the folder check";

    // Starting a restore row gives the restore defaults: TPS 2 and BTYPES 3.
    t->newRestoreJob();
    EXPECT_EQ(t->editValue("TPS"), Value(2));
    EXPECT_EQ(t->editValue("PRONAME"), Value("立即回存工作"));
    EXPECT_EQ(t->editValue("TYPES"), Value("立即回存"));
    EXPECT_EQ(t->editValue("BTYPES"), Value(3));

    // WEEK is the weekday of the creation day, Sunday first.
    for (int day = 0; day < 7; ++day) {
        clock_.set(At(2024, 3, 3 + day, 12, 0));  // 2024-03-03 is a Sunday
        t->newBackupJob();
        EXPECT_EQ(t->editValue("WEEK"), Value(kWeekdays[static_cast<std::size_t>(day)]));
    }
}

TEST_F(JobTableTest, JobNamesSetTypesAndScheduleKinds) {
    auto t = MakeTable();
    t->newBackupJob();
    // Choosing the i-th listed name sets TYPES to the i-th type and BTYPES to i, so a name's
    // position in the list is its schedule kind.
    for (std::size_t i = 0; i < kBackupJobNames.size(); ++i) {
        ASSERT_TRUE(t->chooseBackupJobName(kBackupJobNames[i]).ok());
        EXPECT_EQ(t->editValue("TYPES"), Value(kBackupTypes[i]));
        EXPECT_EQ(t->editValue("BTYPES"), Value(static_cast<int>(i)));
    }
    // The restore form has no link: the kind follows the name when TYPES changes.
    t->newRestoreJob();
    ASSERT_TRUE(t->setField("PRONAME", "每週回存工作").ok());
    EXPECT_EQ(t->editValue("BTYPES"), Value(3));
    ASSERT_TRUE(t->setField("TYPES", "每週回存").ok());
    EXPECT_EQ(t->editValue("BTYPES"), Value(1));

    // A typed name outside the list: kind -1, no description, never due.
    AddBackup(*t, "我的工作");
    EXPECT_EQ(t->editValue("BTYPES"), Value(-1));
    ASSERT_TRUE(t->post().ok());
    // Kind -1 gives an empty DBDESC and a kNone snapshot entry, so the scheduler never picks the
    // job.
    EXPECT_EQ(t->text(1, "DBDESC"), "");
    ASSERT_EQ(t->snapshot().size(), 1u);
    EXPECT_EQ(t->snapshot()[0].schedule, ScheduleKind::kNone);

    // Editing assigns TYPES again, so a name fixed without the list's link
    // (as an older editor or a hand-made file leaves it) gets its kind back.
    ASSERT_TRUE(t->editRow(1).ok());
    ASSERT_TRUE(t->setField("PRONAME", "每月備份工作").ok());
    ASSERT_TRUE(t->post().ok());
    // Setting PRONAME alone leaves the stored BTYPES at -1. Only reopening the row with editRow
    // assigns TYPES again and brings back kind 2.
    EXPECT_EQ(t->value(1, "BTYPES"), Value(-1));
    ASSERT_TRUE(t->editRow(1).ok());
    EXPECT_EQ(t->editValue("BTYPES"), Value(2));
}

TEST_F(JobTableTest, DatabaseKindDrivesDbTypeBcpAndTheCompressNotice) {
    db::AliasSession::Default().addSessionAlias("JT_MYSQL", "MYSQL", {});
    db::AliasSession::Default().addSessionAlias("JT_MSSQL", "MSSQL", {});
    db::AliasSession::Default().addSessionAlias("JT_PG", "POSTGRESQL", {});
    auto t = MakeTable();
    t->newBackupJob();
    struct Case {
        const char* alias;
        const char* dbtype;  // "" for none
        bool bcpNative;
    };
    // Each alias sets DBTYPE and SQLBCP_N from its database kind. MySQL gives "1". MSSQL gives "2"
    // and the native BCP flag. PostgreSQL leaves DBTYPE null, and an unknown alias gives "3".
    for (const Case& c : {Case{"JT_MYSQL", "1", false}, Case{"JT_PG", "", false},
                          Case{"NOSUCH", "3", false}, Case{"JT_MSSQL", "2", true}}) {
        ASSERT_TRUE(t->setField("DBNAME", c.alias).ok());
        EXPECT_EQ(t->editValue("DBTYPE").isNull() ? "" : t->editValue("DBTYPE").toText(), c.dbtype)
            << c.alias;
        EXPECT_EQ(t->editValue("SQLBCP_N"), Value(c.bcpNative)) << c.alias;
    }

    // Turning COMPRESS on while the row names an unknown alias raises no notice. After switching
    // to the MySQL alias, the same setting raises exactly one notice.
    ASSERT_TRUE(t->setField("COMPRESS", true).ok());
    EXPECT_TRUE(prompts_.notices.empty()) << "only MySQL rows get the notice";
    ASSERT_TRUE(t->setField("DBNAME", "JT_MYSQL").ok());
    ASSERT_TRUE(t->setField("COMPRESS", true).ok());
    ASSERT_EQ(prompts_.notices.size(), 1u);
    EXPECT_NE(prompts_.notices[0].find("此功能需要您的Corvane裝於主機"), std::string::npos);
    EXPECT_EQ(t->editValue("COMPRESS"), Value(true)) << "the value stays set";
}

TEST_F(JobTableTest, MissingFolderIsAskedAtChangeAndAtSave) {
    auto t = MakeTable();
    const std::string missing = root_.file("new/deep/folder");
    // The question quotes the full path, so the exact string is compared.
    const std::string question = "\"" + missing + "\"這個目錄不存在,您要建立嗎?";

    prompts_.answer = false;
    AddBackup(*t);
    ASSERT_TRUE(t->setField("PATH", missing).ok());
    ASSERT_TRUE(t->post().ok()) << "declining does not block the save";
    // Declined, the question comes twice, once at setField and once at post. The path is stored
    // anyway and the folder is not created.
    EXPECT_EQ(prompts_.questions, (std::vector<std::string>{question, question}));
    EXPECT_EQ(t->text(1, "PATH"), missing);
    EXPECT_FALSE(std::filesystem::exists(missing));

    prompts_.answer = true;
    prompts_.questions.clear();
    ASSERT_TRUE(t->editRow(1).ok());
    ASSERT_TRUE(t->setField("PATH", missing).ok());
    EXPECT_EQ(prompts_.questions.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(missing)) << "Yes creates missing parents too";
    ASSERT_TRUE(t->post().ok());
    // The folder was created at setField, so post finds it and asks nothing more.
    EXPECT_EQ(prompts_.questions.size(), 1u) << "the folder now exists";
}

TEST_F(JobTableTest, PostRefusesMissingRequiredFieldsAndBadTimes) {
    auto t = MakeTable();
    struct Case {
        const char* field;
        Value value;
        const char* message;
    };
    // The time message joins HR and MN: HR "24" with the default MN "00" gives '24:00', and MN
    // "6x" with the default HR "08" gives '08:6x'.
    const Case cases[] = {
        {"DBNAME", Value(""), "Field '資料庫名稱' must have a value"},
        {"PATH", Value(), "Field '資料夾' must have a value"},
        {"HR", Value("24"), "'24:00' is not a valid time"},
        {"MN", Value("6x"), "'08:6x' is not a valid time"},
    };
    for (const Case& c : cases) {
        AddBackup(*t);
        ASSERT_TRUE(t->setField(c.field, c.value).ok());
        Status s = t->post();
        EXPECT_EQ(s.message(), c.message) << c.field;
        EXPECT_TRUE(t->editing()) << "the row stays in edit mode";
    }
    // No row was ever posted, so after cancel the table is empty and the file was never created.
    t->cancel();
    EXPECT_EQ(t->rowCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(tableFile()));
}

TEST_F(JobTableTest, DescriptionTexts) {
    const i18n::TMemos m = i18n::MainFormMessages();
    struct Case {
        JobDescriptionInput in;
        const char* want;
    };
    // An immediate or kNone schedule gives empty text. A kNone job kind keeps the schedule part
    // but leaves the action word empty.
    const Case cases[] = {
        {{JobKind::kBackup, ScheduleKind::kDaily, "08", "30"}, "在每日 上午08:30 備份"},
        {{JobKind::kBackup, ScheduleKind::kDaily, "13", "00"}, "在每日 下午13:00 備份"},
        {{JobKind::kBackup, ScheduleKind::kAtStart, "08", "30", "", "", 3},
         "在啟動後 3 分鐘後 備份"},
        {{JobKind::kRestore, ScheduleKind::kWeekly, "12", "05", "一"},
         "在每週的星期一 下午12:05 回存"},
        {{JobKind::kBackup, ScheduleKind::kMonthly, "00", "00", "", "月底"},
         "在每月的月底日 上午00:00 備份"},
        {{JobKind::kBackup, ScheduleKind::kImmediate, "08", "30"}, ""},
        {{JobKind::kBackup, ScheduleKind::kNone, "08", "30"}, ""},
        {{JobKind::kNone, ScheduleKind::kDaily, "08", "30"}, "在每日 上午08:30 "},
        // HR is compared as text: a single digit sorts after "12".
        {{JobKind::kBackup, ScheduleKind::kDaily, "8", "30"}, "在每日 下午8:30 備份"},
    };
    for (const Case& c : cases) EXPECT_EQ(JobDescription(m, c.in), c.want);

    JobDescriptionInput longWeek{JobKind::kBackup, ScheduleKind::kWeekly, "08", "30",
                                 std::string(40, 'W')};
    // With a 40-character weekday text, only 24 of the W's remain after the fixed prefix, so the
    // built summary is limited in length.
    const std::string cut = JobDescription(m, longWeek);
    EXPECT_EQ(cut, "在每週的星期" + std::string(24, 'W'));
}

TEST_F(JobTableTest, AtStartJobsArmDisarmAndRearmAtLoad) {
    // Posting at 23:30 with BMN 60 gives 23*60+30+60 = 1470 minutes; past midnight that is
    // 1470-1440 = 30, the expected tmMinute.
    clock_.set(At(2024, 3, 6, 23, 30));
    auto t = MakeTable();
    AddBackup(*t, "啟動備份工作");
    ASSERT_TRUE(t->setField("BMN", 60).ok());
    ASSERT_TRUE(t->post().ok());
    EXPECT_EQ(t->text(1, "DBDESC"), "在啟動後 60 分鐘後 備份");
    ASSERT_EQ(t->snapshot().size(), 1u);
    EXPECT_EQ(t->snapshot()[0].tmMinute, 30) << "23:30 + 60 minutes wraps to 00:30";

    // The engine's post of the result disarms it until the next start.
    clock_.set(At(2024, 3, 7, 0, 30));
    // storeLastBack records the result as the engine does. It sets tmMinute to 0, so the at-start
    // job does not fire again in this run, and enginePostMarker reads 0 afterwards.
    ASSERT_TRUE(t->storeLastBack(1, "備份完成 2024-03-07 00:30").ok());
    EXPECT_EQ(t->enginePostMarker(), 0);
    EXPECT_EQ(t->text(1, "LASTBACK"), "備份完成 2024-03-07 00:30");
    EXPECT_EQ(t->snapshot()[0].tmMinute, 0);

    clock_.set(At(2024, 3, 7, 9, 10));
    auto next = MakeTable();
    ASSERT_TRUE(next->load().ok());
    ASSERT_EQ(next->rowCount(), 1);
    // A fresh table loaded at 09:10 re-arms the job: 9*60+10 = 550, plus BMN 60, gives 610.
    EXPECT_EQ(next->snapshot()[0].tmMinute, 10 * 60 + 10);
    EXPECT_EQ(next->text(1, "LASTBACK"), "備份完成 2024-03-07 00:30");
    EXPECT_TRUE(prompts_.questions.empty());
}

TEST_F(JobTableTest, ARunEndingDuringAnEditKeepsBoth) {
    auto t = MakeTable();
    AddBackup(*t);
    ASSERT_TRUE(t->post().ok());
    ASSERT_TRUE(t->editRow(1).ok());
    ASSERT_TRUE(t->setField("RECVOID", "7天").ok());
    // A result stored while an edit is open must neither drop the pending edit nor be lost when
    // that edit posts.
    ASSERT_TRUE(t->storeLastBack(1, "備份完成").ok());
    ASSERT_TRUE(t->editing());
    ASSERT_TRUE(t->post().ok());
    EXPECT_EQ(t->text(1, "RECVOID"), "7天");
    EXPECT_EQ(t->text(1, "LASTBACK"), "備份完成");
}

// Values the user gives are stored whole or refused with the field and its
// limit; only the program's own summaries (DBDESC, LASTBACK) are cut.
TEST_F(JobTableTest, StoredTextIsRefusedWhenTooLongNeverCut) {
    auto t = MakeTable();
    AddBackup(*t);
    struct Case {
        const char* field;
        std::string longest;  // the longest value the field holds
        std::string tooLong;
        std::string message;
    };
    std::string password;
    // 256 four-byte emoji make 1024 bytes but 256 characters, so the limit counts characters. The
    // message must not echo any of the password.
    for (int i = 0; i < 256; ++i) password += "🔑";  // 4 bytes each
    // The folder path is target(), a slash and 1000 p's. The too-long value adds "/sets", so its
    // length is folder.size()+5.
    const std::string folder = target() + "/" + std::string(1000, 'p');
    const Case cases[] = {
        {"PRONAME", "一二三四五六七八九十甲乙丙丁", "一二三四五六七八九十甲乙丙丁戊",
         "PRONAME holds at most 14 characters; this one has 15"},
        {"DBNAME", std::string(128, 'd'), std::string(140, 'd'),
         "DBNAME holds at most 128 characters; this one has 140"},
        {"PATH", folder.substr(0, 1024), folder + "/sets",
         "PATH holds at most 1024 characters; this one has " + std::to_string(folder.size() + 5)},
        {"USERNAME", std::string(128, 'u'), std::string(129, 'u'),
         "USERNAME holds at most 128 characters; this one has 129"},
        {"PASSWORD", password, password + "x",
         "PASSWORD holds at most 256 characters; this one has 257"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The longest allowed value is set first. The refused value then leaves that value in
        // place.
        ASSERT_TRUE(t->setField(c.field, c.longest).ok());
        const Value before = t->editValue(c.field);
        Status refused = t->setField(c.field, c.tooLong);
        EXPECT_FALSE(refused.ok());
        EXPECT_NE(refused.message().find(c.message), std::string::npos) << refused.message();
        EXPECT_EQ(refused.message().find("🔑"), std::string::npos) << "no password in the message";
        EXPECT_EQ(t->editValue(c.field), before) << "nothing was cut or replaced";
    }
    // PATH goes back to target() because the longest PATH value names a folder that does not
    // exist.
    ASSERT_TRUE(t->setField("PATH", target()).ok());
    ASSERT_TRUE(t->post().ok());

    auto fresh = MakeTable();
    ASSERT_TRUE(fresh->load().ok());
    EXPECT_EQ(fresh->text(1, "PRONAME"), cases[0].longest);
    EXPECT_EQ(fresh->text(1, "DBNAME"), cases[1].longest);
    EXPECT_EQ(fresh->text(1, "USERNAME"), cases[3].longest);
    Result<std::string> clear = fresh->clearPassword(1);
    ASSERT_TRUE(clear.ok()) << clear.status().message();
    EXPECT_EQ(*clear, password);

    // The run's result is a summary the program writes: it is cut to fit.
    ASSERT_TRUE(fresh->storeLastBack(1, std::string(40, 'r')).ok());
    EXPECT_EQ(fresh->text(1, "LASTBACK"), std::string(30, 'r'));
}

TEST_F(JobTableTest, WrittenTableLoadsFieldByFieldInAFreshTable) {
    db::AliasSession::Default().addSessionAlias("JT_MSSQL", "MSSQL", {});
    auto t = MakeTable();
    int changes = 0;
    // The callback fires once per successful post, so the three posts below leave 3.
    t->setOnChanged([&] { ++changes; });

    AddBackup(*t, "每週備份工作");
    ASSERT_TRUE(t->setField("WEEK", "五").ok());
    ASSERT_TRUE(t->setField("HR", "22").ok());
    ASSERT_TRUE(t->setField("MN", "45").ok());
    ASSERT_TRUE(t->setField("USERNAME", "sa").ok());
    ASSERT_TRUE(t->setField("PASSWORD", "S3cret!pw").ok());
    ASSERT_TRUE(t->setField("COMP1", true).ok());
    ASSERT_TRUE(t->post().ok());

    clock_.advanceSeconds(60);
    t->newRestoreJob();
    ASSERT_TRUE(t->setField("DBNAME", "JT_MSSQL").ok());
    ASSERT_TRUE(t->setField("PATH", target()).ok());
    ASSERT_TRUE(t->setField("RECVOID", "永久").ok());
    ASSERT_TRUE(t->post().ok());

    // A row created later but dated earlier moves to the front.
    clock_.advanceSeconds(60);
    AddBackup(*t, "每月備份工作");
    ASSERT_TRUE(t->setField("DY", "月底").ok());
    ASSERT_TRUE(t->setField("DATECR", Value(dataset::DateTime::FromParts(
                                          dataset::Date::FromYmd(2023, 1, 1), {})))
                    .ok());
    ASSERT_TRUE(t->post().ok());
    EXPECT_EQ(changes, 3);

    ASSERT_EQ(t->rowCount(), 3);
    EXPECT_EQ(t->text(1, "PRONAME"), "每月備份工作");
    EXPECT_EQ(t->text(2, "PRONAME"), "每週備份工作");
    EXPECT_EQ(t->text(3, "PRONAME"), "立即回存工作");
    EXPECT_EQ(t->text(2, "DBDESC"), "在每週的星期五 下午22:45 備份");
    EXPECT_EQ(t->text(3, "SQLBCP_N"), "True");
    // shownText masks a set password as five asterisks and shows an empty one as empty. DATECR
    // shows month/day hour:minute of the first post, 03/06 08:30.
    EXPECT_EQ(t->shownText(2, "PASSWORD"), "*****");
    EXPECT_EQ(t->shownText(3, "PASSWORD"), "");
    EXPECT_EQ(t->shownText(2, "DATECR"), "03/06 08:30");
    const JobSnapshot& snap = t->snapshot();
    ASSERT_EQ(snap.size(), 3u);
    // Snapshot order follows row order: index 1 is the weekly job at 22*60+45 = 1365 minutes.
    EXPECT_EQ(snap[1].tmMinute, 22 * 60 + 45);
    EXPECT_EQ(snap[1].week, "五");
    EXPECT_EQ(snap[0].dy, "月底");
    EXPECT_EQ(snap[2].kind, JobKind::kRestore);

    // The header's field list must equal JobFields exactly.
    Result<dataset::CdsFileInfo> header = dataset::ReadCdsHeader(tableFile());
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header->fields, JobFields());

    auto fresh = MakeTable();
    ASSERT_TRUE(fresh->load().ok());
    ASSERT_EQ(fresh->rowCount(), 3);
    // Every field of every row reloads equal, so the written file round-trips.
    for (int row = 1; row <= 3; ++row) {
        for (const dataset::FieldDef& f : JobFields()) {
            EXPECT_EQ(fresh->value(row, f.name), t->value(row, f.name))
                << "row " << row << " " << f.name;
        }
    }
    Result<std::string> clear = fresh->clearPassword(2);
    ASSERT_TRUE(clear.ok()) << clear.status().message();
    EXPECT_EQ(*clear, "S3cret!pw");
    // The password is stored sealed, so its clear text never appears in the file bytes.
    EXPECT_EQ(ReadWholeFile(tableFile()).find("S3cret!pw"), std::string::npos);
}

TEST_F(JobTableTest, DeleteAsksAndRewritesTheFile) {
    auto t = MakeTable();
    AddBackup(*t);
    ASSERT_TRUE(t->post().ok());
    int changes = 0;
    t->setOnChanged([&] { ++changes; });

    prompts_.answer = false;
    // deleteRow asks first. A no gives false and leaves the row count and the change count
    // untouched.
    Result<bool> kept = t->deleteRow(1);
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(*kept);
    EXPECT_EQ(t->rowCount(), 1);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(prompts_.questions, (std::vector<std::string>{"確定要刪除?"}));

    prompts_.answer = true;
    Result<bool> deleted = t->deleteRow(1);
    ASSERT_TRUE(deleted.ok());
    EXPECT_TRUE(*deleted);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(t->snapshot().empty());
    auto fresh = MakeTable();
    ASSERT_TRUE(fresh->load().ok());
    EXPECT_EQ(fresh->rowCount(), 0);
    // Deleting a row number past the end is an error, not a false.
    EXPECT_FALSE(t->deleteRow(1).ok());
}

// A file of an older layout: no BMN, no SQLBCP_N, a clear password.
TEST_F(JobTableTest, OlderLayoutLoadsWithDefaultsAndItsPasswordIsSealed) {
    using dataset::FieldDef;
    // The old layout is JobFields without BMN and SQLBCP_N, so the indexes used below follow that
    // shorter list.
    dataset::FieldDefs old;
    for (const FieldDef& f : JobFields()) {
        if (f.name != "BMN" && f.name != "SQLBCP_N") old.push_back(f);
    }
    old[11].size = 12;  // PASSWORD text 12
    auto writer = dataset::CdsWriter::Create(tableFile(), "BackUpWork", old);
    ASSERT_TRUE(writer.ok());
    // Builds one old-layout row by index; fields not set stay default-constructed Values.
    auto row = [&](const char* name, int btypes, const char* dbtype, const char* password) {
        std::vector<Value> v(old.size());
        v[0] = name;
        v[1] = dataset::DateTime::FromParts(dataset::Date::FromYmd(2020, 5, 1), {});
        v[2] = 1;
        v[3] = "x";
        v[4] = btypes;
        v[6] = "OLD";
        v[7] = dbtype;
        v[9] = target();
        v[11] = password;
        v[12] = "一";
        v[13] = "07";
        v[14] = "15";
        v[15] = "1";
        return v;
    };
    ASSERT_TRUE((*writer)->appendRow(row("啟動備份工作", 4, "2", "plainpw1")).ok());
    ASSERT_TRUE((*writer)->appendRow(row("每日備份工作", 0, "1", "")).ok());
    ASSERT_TRUE((*writer)->finish().ok());
    // Confirms the clear password really is in the file before loading.
    ASSERT_NE(ReadWholeFile(tableFile()).find("plainpw1"), std::string::npos);

    clock_.set(At(2024, 3, 6, 10, 0));
    auto t = MakeTable();
    ASSERT_TRUE(t->load().ok());
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->value(1, "BMN"), Value(3));
    EXPECT_EQ(t->value(2, "BMN"), Value(3));
    // The absent fields are filled at load: BMN takes 3, and SQLBCP_N follows the stored DBTYPE,
    // so "2" gives true and "1" gives false.
    EXPECT_EQ(t->value(1, "SQLBCP_N"), Value(true));
    EXPECT_EQ(t->value(2, "SQLBCP_N"), Value(false));
    EXPECT_EQ(t->text(1, "DBTYPE"), "2") << "the stored kind wins over this machine's aliases";
    // The at-start row arms at load: 10:00 is 600 minutes, plus BMN 3 gives 603.
    EXPECT_EQ(t->snapshot()[0].tmMinute, 10 * 60 + 3);
    EXPECT_EQ(t->text(1, "DBDESC"), "在啟動後 3 分鐘後 備份");
    EXPECT_EQ(t->text(2, "DBDESC"), "在每日 上午07:15 備份");
    EXPECT_TRUE(prompts_.questions.empty());
    EXPECT_TRUE(prompts_.notices.empty());

    // Loading an older layout rewrites the file in the current layout with the password sealed,
    // and asks nothing.
    const std::string bytes = ReadWholeFile(tableFile());
    EXPECT_EQ(bytes.find("plainpw1"), std::string::npos);
    EXPECT_TRUE(IsSealed(t->text(1, "PASSWORD")));
    Result<std::string> clear = t->clearPassword(1);
    ASSERT_TRUE(clear.ok());
    EXPECT_EQ(*clear, "plainpw1");
    EXPECT_EQ(dataset::ReadCdsHeader(tableFile())->fields, JobFields());
}

TEST_F(JobTableTest, MissingOrDamagedFileGivesWhatCanBeReadAndLosesNothing) {
    auto t = MakeTable();
    ASSERT_TRUE(t->load().ok());
    EXPECT_EQ(t->rowCount(), 0);
    // A missing file loads as an empty table and is not created.
    EXPECT_FALSE(std::filesystem::exists(tableFile())) << "nothing to write";

    WriteWholeFile(tableFile(), "not a dataset file at all");
    Status s = t->load();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(t->rowCount(), 0);
    EXPECT_TRUE(prompts_.questions.empty() && prompts_.notices.empty());
    int asideCopies = 0;
    // The damaged bytes are copied aside to a BackUpWork.Cds.damaged-* file, and the load error
    // names that copy's path.
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
        if (e.path().filename().string().starts_with("BackUpWork.Cds.damaged-")) {
            ++asideCopies;
            EXPECT_EQ(ReadWholeFile(e.path()), "not a dataset file at all");
            EXPECT_NE(s.message().find(e.path().string()), std::string::npos);
        }
    }
    EXPECT_EQ(asideCopies, 1);
    EXPECT_TRUE(t->damaged());
    // damageIsNew holds only on the load that first found this damage. The reload below reports
    // false and makes no second copy.
    EXPECT_TRUE(t->damageIsNew());

    // Loaded again (every command does): the same damage, no second copy,
    // and the file is never written over.
    EXPECT_FALSE(t->load().ok());
    EXPECT_FALSE(t->damageIsNew());
    t->newBackupJob();
    ASSERT_TRUE(t->setField("DBNAME", dataset::Value(std::string("shop"))).ok());
    ASSERT_TRUE(t->setField("PATH", dataset::Value(folder() + "/sets")).ok());
    // Until recovery is accepted, post refuses with a message mentioning accept and leaves the
    // damaged file as it is, while the new row stays in memory.
    Status refused = t->post();
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.message().find("accept"), std::string::npos) << refused.message();
    EXPECT_EQ(ReadWholeFile(tableFile()), "not a dataset file at all");
    EXPECT_EQ(t->rowCount(), 1);  // the change lives on in memory
    asideCopies = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
        asideCopies += e.path().filename().string().starts_with("BackUpWork.Cds.damaged-");
    }
    EXPECT_EQ(asideCopies, 1);

    // Accepted: the recovered jobs and the change are written, the table is whole.
    t->setAcceptRecovered(true);
    ASSERT_TRUE(t->storeLastBack(1, "備份完成 2024-03-07 21:05").ok());
    EXPECT_FALSE(t->damaged());
    ASSERT_TRUE(t->load().ok());
    EXPECT_EQ(t->rowCount(), 1);
    // Each save keeps the table before it beside it.
    const std::string before = ReadWholeFile(tableFile());
    ASSERT_TRUE(t->storeLastBack(1, "未完成 2024-03-08 21:05").ok());
    EXPECT_EQ(ReadWholeFile(tableFile() + JobTable::kPreviousSuffix), before);
}

// A damaged table gives back every job outside the damaged block: those
// before the damage and those after it, in their order.
TEST_F(JobTableTest, DamageCostsOnlyTheJobsOfItsBlock) {
    constexpr int kJobs = 300;
    {
        auto t = MakeTable();
        for (int i = 0; i < kJobs; ++i) {
            AddBackup(*t);
            ASSERT_TRUE(t->setField("DBNAME", "db" + std::to_string(i)).ok());
            ASSERT_TRUE(t->post().ok());
        }
    }
    const std::string whole = ReadWholeFile(tableFile());
    struct Case {
        const char* what;
        std::string bytes;
        int atLeast;       // jobs recovered
        bool first, last;  // db0 and the last job among them
    };
    std::string flipped = whole;
    // One byte in the middle of the file is changed by XOR with 0x40; header[20] ^= 0x01 changes
    // one header byte instead.
    flipped[flipped.size() / 2] ^= 0x40;
    std::string header = whole;
    header[20] ^= 0x01;
    std::string random(whole.size(), '\0');
    std::uint32_t x = 12345;
    // A fixed-seed linear congruential generator fills the buffer, taking the top byte of each
    // step, so the random case is the same on every run.
    for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    // A flipped byte may cost at most 3 jobs and header damage none. A file cut in half keeps at
    // least kJobs/2-3 jobs from the front, and random bytes need give back nothing.
    const Case cases[] = {
        {"a byte flipped in the middle", flipped, kJobs - 3, true, true},
        {"the header damaged", header, kJobs, true, true},
        {"cut in the middle", whole.substr(0, whole.size() / 2), kJobs / 2 - 3, true, false},
        {"random bytes", random, 0, false, false},
    };
    for (const Case& c : cases) {
        WriteWholeFile(tableFile(), c.bytes);
        auto t = MakeTable();
        EXPECT_FALSE(t->load().ok()) << c.what;
        EXPECT_TRUE(t->damaged()) << c.what;
        EXPECT_GE(t->rowCount(), c.atLeast) << c.what;
        EXPECT_LE(t->rowCount(), kJobs) << c.what;
        // The DBNAME numbers must strictly increase, so recovered jobs keep file order and none
        // comes back twice.
        int previous = -1;
        for (int row = 1; row <= t->rowCount(); ++row) {
            const int n = std::stoi(t->text(row, "DBNAME").substr(2));
            EXPECT_GT(n, previous) << c.what << ": jobs out of order or twice";
            previous = n;
        }
        if (c.first) EXPECT_EQ(t->text(1, "DBNAME"), "db0") << c.what;
        if (c.last) {
            EXPECT_EQ(t->text(t->rowCount(), "DBNAME"), "db" + std::to_string(kJobs - 1)) << c.what;
        }
        // Loading a damaged file never writes to it.
        EXPECT_EQ(ReadWholeFile(tableFile()), c.bytes) << c.what << ": written over";
    }

    // Accepted with the next change: no recovered job is lost by it.
    WriteWholeFile(tableFile(), flipped);
    auto t = MakeTable();
    (void)t->load();
    const int recovered = t->rowCount();
    t->setAcceptRecovered(true);
    AddBackup(*t);
    ASSERT_TRUE(t->post().ok());
    auto again = MakeTable();
    ASSERT_TRUE(again->load().ok());
    // Accepted with the next post, the file holds every recovered job plus the new one.
    EXPECT_EQ(again->rowCount(), recovered + 1);

    // That acceptance was for that change: damaged again and loaded again
    // (a daemon's reload), the file is not written over by the next store.
    std::string damagedAgain = ReadWholeFile(tableFile());
    damagedAgain[damagedAgain.size() / 2] ^= 0x40;
    WriteWholeFile(tableFile(), damagedAgain);
    (void)t->load();
    ASSERT_TRUE(t->damaged());
    (void)t->storeLastBack(1, "備份完成 2024-03-07 21:05");
    EXPECT_EQ(ReadWholeFile(tableFile()), damagedAgain);
}

TEST_F(JobTableTest, PasswordsNeedASafeKeyAndADamagedOneIsAnError) {
    auto t = MakeTable();
    AddBackup(*t);
    ASSERT_TRUE(t->setField("PASSWORD", "first-pw").ok());
    ASSERT_TRUE(t->post().ok());
    const std::string key = SecretKeyPath();
    // With the key file readable by others (0644), using a password fails with a message naming
    // chmod 600 and the alias, while load still works.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

    auto fresh = MakeTable();
    ASSERT_TRUE(fresh->load().ok()) << "loading does not need the key";
    Result<std::string> refused = fresh->clearPassword(1);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("chmod 600"), std::string::npos);
    EXPECT_NE(refused.status().message().find("SALES"), std::string::npos) << "names the alias";
    ASSERT_TRUE(fresh->editRow(1).ok());
    Status s = fresh->setField("PASSWORD", "second-pw");
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(key), std::string::npos);
    // The refusal names the key file path but never the password being set.
    EXPECT_EQ(s.message().find("second-pw"), std::string::npos);
    fresh->cancel();
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

    // An emptied password stays empty.
    ASSERT_TRUE(fresh->editRow(1).ok());
    ASSERT_TRUE(fresh->setField("PASSWORD", "").ok());
    ASSERT_TRUE(fresh->post().ok());
    EXPECT_EQ(fresh->text(1, "PASSWORD"), "");
    EXPECT_EQ(fresh->clearPassword(1).value(), "");

    // A sealed value damaged on disk.
    std::string sealed = t->text(1, "PASSWORD");
    // One character near the end of the sealed text is swapped between A and B, then written back
    // in the current layout.
    sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
    auto writer = dataset::CdsWriter::Create(tableFile(), "BackUpWork", JobFields());
    ASSERT_TRUE(writer.ok());
    // record(0) gives the first row's raw values; index 11 is PASSWORD in this layout.
    std::vector<Value> v = t->dataset().record(0);
    v[11] = sealed;
    ASSERT_TRUE((*writer)->appendRow(v).ok());
    ASSERT_TRUE((*writer)->finish().ok());
    auto again = MakeTable();
    ASSERT_TRUE(again->load().ok());
    Result<std::string> damaged = again->clearPassword(1);
    ASSERT_FALSE(damaged.ok());
    // A sealed value that fails to open is kCorruption, and the message names job 1 but never the
    // old password.
    EXPECT_EQ(damaged.status().code(), StatusCode::kCorruption);
    EXPECT_NE(damaged.status().message().find("job 1"), std::string::npos);
    EXPECT_EQ(damaged.status().message().find("first-pw"), std::string::npos);
}

TEST_F(JobTableTest, ExcludedTablesFile) {
    auto t = MakeTable();
    // Before BackExtra.txt is written, excludedTables returns the shipped list of 22 names.
    std::vector<std::string> shipped = t->excludedTables();
    ASSERT_EQ(shipped.size(), 22u);
    EXPECT_EQ(shipped.front(), "INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS");
    EXPECT_EQ(shipped.back(), "dtproperties");

    // writeExcludedTables writes one name per line, empty names included, and reading the file
    // gives back the same list.
    ASSERT_TRUE(t->writeExcludedTables({"dbo.Audit Log", "", "日誌"}).ok());
    EXPECT_EQ(ReadWholeFile(folder() + "/BackExtra.txt"), "dbo.Audit Log\n\n日誌\n");
    EXPECT_EQ(t->excludedTables(), (std::vector<std::string>{"dbo.Audit Log", "", "日誌"}));
    ASSERT_TRUE(t->writeExcludedTables({}).ok());
    EXPECT_TRUE(t->excludedTables().empty()) << "an emptied list stays empty";
}

}  // namespace
}  // namespace corvane::jobs
