#!/usr/bin/env bash
# Checks the layering of src/: a layer includes only its own headers and
# those of the layers below it, and the drivers' own headers (everything in
# db/<driver>/ but <driver>_driver.h, and db/driver_support/) are included
# only inside db. Prints every include that breaks a rule; exits 1 if any.
#   scripts/check-layers.sh [source folder]
set -euo pipefail
src=${1:-$(dirname "$0")/../src}

# What each folder may include. The layers, lowest first: util, dataset, db,
# i18n, jobs, engine, each the ones below it; the programs (cli,
# corvane_rar, app) what they link.
declare -A allowed=(
    [util]="util"
    [dataset]="util dataset"
    [db]="util dataset db"
    [i18n]="util dataset db i18n"
    [jobs]="util dataset db i18n jobs"
    [engine]="util dataset db i18n jobs engine"
    [cli]="util dataset db i18n jobs engine cli"
    [corvane_rar]="util corvane_rar"
    [app]="util dataset db i18n jobs engine app"
)

status=0
for dir in "$src"/*/; do
    folder=$(basename "$dir")
    if [[ -z ${allowed[$folder]+x} ]]; then
        echo "src/$folder: a folder the layering does not know"
        status=1
        continue
    fi
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$rest")
        top=${header%%/*}
        [[ $header == */* ]] || continue  # a header beside the file
        if [[ " ${allowed[$folder]} " != *" $top "* ]]; then
            echo "${file#"$src"/}:$line: $folder includes $header, of a layer above it"
            status=1
        elif [[ $folder != db && $header =~ ^db/(driver_support/|[a-z]+/[a-z_]+\.h$) &&
                ! $header =~ _driver\.h$ ]]; then
            echo "${file#"$src"/}:$line: $header is the drivers' own; only db includes it"
            status=1
        fi
    done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$dir" || true)
done
exit $status
