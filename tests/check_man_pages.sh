#!/usr/bin/env bash
# Renders each man page the way man(1) does, with every warning on, and fails on any warning.
# Each page must also name every error message its program can print, so that the page cannot
# fall behind the program.
#   check_man_pages.sh PAGE:SOURCE_FOLDER...
set -uo pipefail
failed=0
for pair in "$@"; do
    page=${pair%%:*}
    sources=${pair#*:}
    warnings=$( { LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
                  man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null; } 2>&1 )
    warnings+=$(groff -ww -t -man -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "$page: $warnings"
        failed=1
    fi
    text=$(sed 's/\\-/-/g' "$page")
    while IFS= read -r message; do
        if ! grep -qF -- "$message" <<<"$text"; then
            echo "$page does not explain \"$message\""
            failed=1
        fi
    done < <(grep -ohE '"Error - [^"\\%]*!' "$sources"/*.cpp | cut -c2- | sort -u)
done
[ $failed -eq 0 ] && echo "$# pages checked"
exit $failed
