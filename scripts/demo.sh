#!/usr/bin/env bash
# Sets up Corvane and runs its main job on the embedded default: builds the
# program, creates the bundled SQLite demo database and its alias "demo"
# when they are missing, backs the database up into a dated set folder and
# prints that folder.
#   scripts/demo.sh [BACKUP_FOLDER]     (default ~/Corvane-backups)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target corvane-cli corvane-rar >/dev/null
cli=build/bin/corvane-cli

data="${XDG_DATA_HOME:-$HOME/.local/share}/Corvane"
demo_db="$data/demo.db"
backups="${1:-$HOME/Corvane-backups}"
mkdir -p "$data" "$backups"
chmod 0700 "$data"
if [[ ! -f $demo_db ]]; then
    sqlite3 "$demo_db.new" <dist/demo/demo.sql
    mv "$demo_db.new" "$demo_db"
    echo "created the demo database $demo_db" >&2
fi
# The alias is added only when no alias of that name exists.
if ! "$cli" alias list | cut -f1 | grep -qx demo; then
    "$cli" alias add demo --driver SQLITE --path "$demo_db"
    echo "added the alias demo to $data/aliases.ini" >&2
fi
"$cli" backup demo "$backups" --autodir --indexes --retention 7天
