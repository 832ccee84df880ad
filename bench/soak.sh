#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Soak test of a long recording against a private sound server: playback
# streams start and stop every few seconds (some from a process tree the
# recording excludes), the default source switches every 30 s, and the server
# is killed and started again once. Then it checks that the recorder never
# died, that the error lines are exactly the ones owed, that both files are
# valid and of equal length, that the excluded sound never appears, and that
# the recorder's own memory (anonymous RSS, sampled every 10 s) did not grow.
#
#   bench/soak.sh [path to vintrel-recorder]
#
# VINTREL_SOAK_SECONDS sets the length (600). Without a path it builds and
# uses build/bench. Figures go to standard output; exit status 1 when a check
# fails.
set -uo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
set -e

ensure_packages "${VINTREL_RUN_PACKAGES[@]}" python3
recorder=$(bench_recorder "${1:-}")
VINTREL_RECORDER=$recorder VINTREL_SOURCE_DIR=$VINTREL_ROOT PYTHONDONTWRITEBYTECODE=1 \
    exec python3 "$VINTREL_ROOT/bench/soak.py" "${VINTREL_SOAK_SECONDS:-600}"
