# Sourced by the tests of scripts/tag.sh, with their arguments BUILD_DIR WORK:
# sets the build they run in, $work, $root, $tag (the script) and $data (the
# bundled files). The test run built everything, so tag.sh builds nothing.
set -euo pipefail
export BUILD_DIR=$1
work=$2
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tag=$root/scripts/tag.sh
data=$root/tests/data
export KL_TAG_NO_BUILD=1
