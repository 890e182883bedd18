#!/usr/bin/env bash
# Runs ctest with the arguments given and passes its verdict on; under continuous
# integration (CI set, as CI services do) a test that skipped fails the run as well.
#
# A test that needs something this machine or build lacks counts as skipped in ctest's
# summary. Under CI the install script has put every dependency in place, so a skip means a
# dependency that stopped installing: the run turns red instead of quietly dropping tests.
set -euo pipefail

skips_fail() {
    case "${CI:-}" in
        "" | false | 0) return 1 ;;
        *) return 0 ;;
    esac
}

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
ctest "$@" 2>&1 | tee "$log" || status=$?
[ "$status" -eq 0 ] || exit "$status"

# ctest lists the tests that did not run as "  12 - Suite.Name (Skipped)".
skipped="$(grep -E '^[[:space:]]*[0-9]+ - .+ \(Skipped\)[[:space:]]*$' "$log" || true)"
if [ -n "$skipped" ] && skips_fail; then
    echo "run_ctest: $(printf '%s\n' "$skipped" | wc -l) test(s) skipped under CI, where every dependency" \
         "must be installed:" >&2
    printf '%s\n' "$skipped" >&2
    exit 1
fi
