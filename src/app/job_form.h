#pragma once

// One form of the job editor: a backup job's or a restore job's fields,
// the choice lists, and the schedule area that follows the job's type.

#include <QWidget>
#include <map>
#include <string>

#include "i18n/memos.h"
#include "jobs/job_change.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvane::app {

class JobForm final : public QWidget {
    Q_OBJECT

public:
    // messages: the texts of the questions and notices the form shows.
    JobForm(bool restore, const i18n::TMemos& messages, QWidget* parent = nullptr);

    bool restore() const { return restore_; }
    // Shows a job: its fields by name as the table holds them (PASSWORD
    // left out: the box starts empty, and an empty box keeps the job's).
    void load(const std::map<std::string, std::string>& text,
              const std::map<std::string, bool>& flags);
    // The change the form makes: every field it shows, in the order the
    // job table takes them (the job name before the type), the flags, and
    // the password when one was typed.
    jobs::JobChange change() const;
    // The schedule area for the type chosen: every day at, every week on a
    // weekday, every month on a day, after start, or nothing (immediate).
    void followType();
    // The ODBC button.
    QPushButton* aliasButton() const { return aliases_; }

private:
    QComboBox* choice(const char* name, bool editable = false);
    void pathEdited();
    void compressClicked();
    void chooseFolder();

    bool restore_;
    const i18n::TMemos& messages_;
    QComboBox* name_ = nullptr;
    QComboBox* type_ = nullptr;
    QLabel* scheduleLabel_ = nullptr;
    QLabel* scheduleCaption_ = nullptr;
    QComboBox* week_ = nullptr;
    QComboBox* day_ = nullptr;
    QLabel* dayUnit_ = nullptr;
    QComboBox* startMinutes_ = nullptr;
    QLabel* afterUnit_ = nullptr;
    QComboBox* hour_ = nullptr;
    QLabel* colon_ = nullptr;
    QComboBox* minute_ = nullptr;
    QComboBox* database_ = nullptr;
    QPushButton* aliases_ = nullptr;
    QLineEdit* path_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QComboBox* retention_ = nullptr;
    QCheckBox* autoDir_ = nullptr;
    QCheckBox* autoShut_ = nullptr;
    QCheckBox* compress_ = nullptr;
    QCheckBox* oneArchive_ = nullptr;
    QCheckBox* bcpNative_ = nullptr;
    bool loading_ = false;
};

}  // namespace corvane::app
