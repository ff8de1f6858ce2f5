#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The promises a Markdown document makes, one sentence a line.
#   promises.sh sentences FILE [SECTION...]
#     prints the sentences of FILE's prose ("-" reads standard input), only
#     from the "## " sections named when any are; code blocks, tables and
#     headings are left out, list items and paragraphs end a sentence.
#   promises.sh check DOCUMENT PROMISES WITHDRAWN
#     fails unless every line of PROMISES stands word for word in DOCUMENT's
#     prose (however its lines are wrapped) or in WITHDRAWN, whose lines are
#     "COMMIT<tab>sentence": the commit that made the sentence untrue ("#"
#     begins a comment line).
# tests/promises.txt was made from the README as it stood at d6e1eb2:
#   git show d6e1eb2:README.md |
#       tests/promises.sh sentences - "Exit status" "In scripts" > tests/promises.txt
set -eu

# Prose as lines of text, each paragraph and list item starting a new line.
prose() {  # file, sections separated by "|"
    awk -v sections="$2" '
        BEGIN { on = (sections == "") }
        /^[ \t]*```/ { code = !code; next }
        code { next }
        /^## / { if (sections != "") on = index("|" sections "|", "|" substr($0, 4) "|") > 0; next }
        /^#/ || !on || /^\|/ { next }
        /^[ \t]*$/ { print ""; next }
        /^[ \t]*- / { print ""; sub(/^[ \t]*- /, "") }
        { sub(/^[ \t]+/, ""); printf "%s ", $0 }
        END { print "" }' "$1"
}

case $1 in
sentences)
    file=$2
    shift 2
    sections=$(printf '%s|' "$@")
    prose "$file" "${sections%|}" | sed 's/\([.;]\) /\1\n/g' | sed 's/  */ /g; s/^ //; s/ $//' | grep -v '^$'
    ;;
check)
    joined=$(prose "$2" "" | tr '\n' ' ' | sed 's/  */ /g')
    missing=0
    while IFS= read -r sentence; do
        case $joined in *"$sentence"*) continue ;; esac
        if grep -v '^#' "$4" | cut -f 2- | grep -qxF -- "$sentence"; then
            continue
        fi
        echo "a promise neither kept in $(basename "$2") nor withdrawn: $sentence"
        missing=1
    done < "$3"
    # Every withdrawn sentence names the commit that made it untrue.
    if grep -vE '^(#|[0-9a-f]{7,40}	.)' "$4"; then
        echo "withdrawn sentences above name no commit"; missing=1
    fi
    [ "$missing" -eq 0 ]
    ;;
*)
    echo "usage: promises.sh sentences FILE [SECTION...] | check DOCUMENT PROMISES WITHDRAWN" >&2
    exit 2
    ;;
esac
