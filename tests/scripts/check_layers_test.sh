#!/usr/bin/env bash
# The layering check passes on the tree and fails, naming the file and line, on a copy of it
# with one planted back-include (or a planted fault of the layers file) per case.
# Usage: check_layers_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
check="$source_dir/scripts/check-layers.sh"
scratch=$(mktemp -d /tmp/lumavane-layers-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A fresh copy of what the check reads.
copy_tree() {
    rm -rf "$scratch/tree"
    mkdir -p "$scratch/tree/scripts"
    cp -r "$source_dir/src" "$source_dir/libs" "$scratch/tree/"
    cp "$source_dir/scripts/layers.txt" "$scratch/tree/scripts/"
}

# expect_fault NAME EXPECTED_TEXT: the check of the copy fails and says EXPECTED_TEXT.
expect_fault() {
    local name=$1 expected=$2 out
    if out=$("$check" --root "$scratch/tree" 2>&1); then
        fail "$name: the check passed"
    elif ! grep -qF -- "$expected" <<<"$out"; then
        fail "$name: expected '$expected' in: $out"
    fi
}

# plant FILE TEXT: TEXT becomes the file's first line, so the fault is on line 1.
plant() {
    local file="$scratch/tree/$1"
    mkdir -p "$(dirname "$file")"
    { printf '%s\n' "$2"; cat "$file" 2>/dev/null || true; } >"$file.new"
    mv "$file.new" "$file"
}

if ! out=$("$check" --root "$source_dir" 2>&1); then
    fail "the tree breaks its layers: $out"
fi

copy_tree
plant src/common/process_kind.cpp '#include "ipc/handler.hpp"'
expect_fault "module includes a higher module" \
    "src/common/process_kind.cpp:1: includes ipc/handler.hpp, which is in src/ipc"

copy_tree
plant libs/os/src/linux/tools.cpp '#include "zel_common/log.hpp"'
expect_fault "library includes a higher library" \
    "libs/os/src/linux/tools.cpp:1: includes zel_common/log.hpp, which is in libs/zel_common"

copy_tree
plant libs/zel_common/src/lib/log.cpp '#  include <ipc/handler.hpp>'
expect_fault "library includes the product, angle brackets" \
    "libs/zel_common/src/lib/log.cpp:1: includes ipc/handler.hpp, which is in src/ipc"

copy_tree
plant src/server/input_service/input_service.cpp '#include "server/audio_service/audio_service.hpp"'
expect_fault "peer includes its peer" \
    "src/server/input_service/input_service.cpp:1: includes server/audio_service/audio_service.hpp, which is in src/server/audio_service"

copy_tree
plant src/zels_http/http_client/connect.cpp '#include "../../common/process_kind.hpp"'
expect_fault "relative path up into a higher module" \
    "src/zels_http/http_client/connect.cpp:1: includes ../../common/process_kind.hpp, which is in src/common"

copy_tree
plant src/newmodule/thing.cpp '#include "zel_common/log.hpp"'
expect_fault "file outside every layer" "src/newmodule/thing.cpp: its directory is in no layer"

copy_tree
echo "src/gone" >>"$scratch/tree/scripts/layers.txt"
expect_fault "layer names no directory" "scripts/layers.txt:"

# Including its own module and anything below stays allowed.
copy_tree
plant src/ipc/handler.cpp '#include "server/connection/session_tables.hpp"'
plant src/ipc/fs/ipc_fs.cpp '#include "ipc/fs/ipc_fs.hpp"'
plant src/updater/allowlist.cpp '#include "os/tools.hpp"'
if ! out=$("$check" --root "$scratch/tree" 2>&1); then
    fail "downward and own includes were refused: $out"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed" >&2
    exit 1
fi
echo "layering check: all cases passed"
