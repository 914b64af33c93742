#pragma once

// The alias editor (the job editor's "ODBC" button): the aliases of the data
// folder's aliases.ini to add, change, rename and remove, the ODBC data
// sources of the user and the system (read-only, with the file each comes
// from), and a test connection that lists an alias's tables.
//
// It shows and forwards only: the file is changed by db/alias_file.h, as
// `corvane-cli alias add|edit|remove` changes it, and the test connection is
// db::ListAliasTables, the call of `corvane-cli alias tables`, run on a
// thread of its own so that a server that does not answer never holds up
// the window. The password typed for a test goes to that call only: it is
// never written anywhere or logged.

#include <QDialog>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "db/alias_file.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace corvane::app {

class AliasEditor final : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 360;

    // dataFolder: the data folder whose aliases.ini the editor changes (the
    // file need not exist yet). Test connections reach aliases as a backup
    // run does: through the program's alias session, whose file is the
    // data folder's.
    explicit AliasEditor(std::string dataFolder, QWidget* parent = nullptr);
    ~AliasEditor() override;

    const std::string& aliasFile() const { return file_; }

    // Test connections still running in the process, those of closed
    // editors included (a closed editor's result is dropped); for a program
    // that waits for them before it ends, and for tests.
    static int TestsRunning();

Q_SIGNALS:
    // A test connection of this editor ended and its result is shown.
    void testFinished();

private:
    struct TestOutcome {
        bool ok = false;
        QStringList tables;
        QString error;
    };

    QWidget* makeAliasPage();
    QWidget* makeDataSourcePage();
    QWidget* makeTestPage();
    // Rereads the file into the list and selects `select` (none: the first).
    void reload(const QString& select = QString());
    void showAlias();
    // Enables the fields the chosen driver uses.
    void driverChanged();
    void choosePath();
    void addClicked();
    void saveClicked();
    void removeClicked();
    void fillDataSources();
    void fillTestAliases(const QString& select);
    void testClicked();
    void showTestOutcome(const QString& alias, const TestOutcome& outcome);
    void setMessage(QLabel* label, const QString& text, bool error);
    // The form's alias, with "" for the fields its driver does not use.
    db::AliasFields formFields() const;
    // The alias the list has selected, as the file spells it; "" for none.
    QString selectedAlias() const;

    std::string file_;
    std::vector<db::AliasFields> aliases_;  // as last read, in list order

    QTabWidget* tabs_ = nullptr;
    QListWidget* aliasList_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* driver_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLineEdit* port_ = nullptr;
    QLineEdit* database_ = nullptr;
    QLineEdit* path_ = nullptr;
    QPushButton* pathButton_ = nullptr;
    QLabel* message_ = nullptr;
    QTreeWidget* dataSources_ = nullptr;
    QComboBox* testAlias_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* testButton_ = nullptr;
    QListWidget* tables_ = nullptr;
    QLabel* testResult_ = nullptr;
};

}  // namespace corvane::app
