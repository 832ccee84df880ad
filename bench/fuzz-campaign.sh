#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A longer fuzzing campaign of the file commands: each target runs for
# VINTREL_FUZZ_SECONDS (600) with a fixed seed, its corpus grown in
# build/fuzz-campaign and kept between campaigns, so a second campaign starts
# where the first ended. Prints executions, corpus size and findings per
# target; findings (crash, hang, leak, sanitizer report, broken promise) are
# kept in build/fuzz-campaign/findings-<target>.
#
#   bench/fuzz-campaign.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/fuzz/run.sh" "${VINTREL_FUZZ_SECONDS:-600}" "$root/build/fuzz-campaign"
