#pragma once

// Checking a backup set without a database: every data file is read whole,
// volumes are matched to their tables, and the tables are counted against
// the set's description file. Nothing in the set is changed or written.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/backup_set.h"
#include "util/file_ops.h"
#include "util/status.h"

namespace corvane::engine {

// One thing wrong with a set.
struct SetProblem {
    // The file's name in the set folder; a member of an archive is named
    // "<member> in <archive>".
    std::string file;
    // What is wrong with it, in words (a reader's message names no
    // temporary path).
    std::string what;
};

// One table of a set, as its data files show it.
struct SetTable {
    // The table text: from the header of its own .cds file when that can be
    // read, else from the file name.
    std::string table;
    std::string file;        // its own data file, named as in SetProblem
    int volumes = 0;         // its volume files (<base>_VXnnn.cds)
    std::uint64_t rows = 0;  // rows of its .cds files that checked whole; 0 for .csv/.TXT
};

struct SetCheck {
    std::string alias;
    SetDescription description;
    int tables = 0;          // tables that have a data file of their own
    std::uint64_t rows = 0;  // the sum of the tables' rows
    // The tables in the order their own files were found: the set folder's
    // files by name, then each archive's members.
    std::vector<SetTable> tableRows;
    std::vector<SetProblem> problems;
    // Data files and archives in the folder that the set's manifest does
    // not list: left by something else, never read as part of the set.
    std::vector<std::string> ignored;
    bool ok() const { return problems.empty(); }
};

// Checks the set in setFolder:
// - the set is named by the one description file "<alias>_Info.Ini" in the
//   folder whose section is named after its alias. None: NotFound "no backup
//   set in <folder>". Several (jobs of different aliases sharing a folder
//   without AUTODIR): InvalidArgument naming the aliases, since nothing
//   tells one set's table files from the other's;
// - every .rar file (and, with COMP1, the set's own <alias>.rar, which must
//   be there) is unpacked with archiverPath (empty: DefaultArchiverPath())
//   into a private temporary folder, one archive at a time, and removed
//   again; an archive that does not unpack is a problem;
// - every .cds file, in the folder and in the archives, is checked whole
//   (header, each block's checksum, footer); a damaged one is a problem
//   with the reader's message;
// - a volume needs its table's own file, and its header must name the same
//   table; volumes are numbered from 1 without gaps;
// - in server mode (COMPRESS) .csv and .TXT files are tables as well; they
//   and the .Idx and .Sql files are not read;
// - fewer tables than FILES is a problem of the description file.
// - an archive whose unpacked files cannot be listed is a problem.
// Other errors (the folder missing or not listable, the description
// unreadable, no temporary folder) are errors naming the folder or the
// alias. Every file
// operation of the check goes through ops (the archiver reads the archives
// itself).
Result<SetCheck> VerifySet(const std::string& setFolder, const std::string& archiverPath,
                           util::FileOps& ops = util::FileOps::System());

}  // namespace corvane::engine
